// An MtpBackend for the client cases: this machine's USB host (the peer
// harness's libusb stand-in, in the child process), release notifications in
// a private folder, and the test's own environment with the MTP variables it
// was started with.
#pragma once

#include <memory>
#include <string>

#include "lib/env.hpp"
#include "mtp/backend.hpp"
#include "platform/libusb/libusb.hpp"
#include "platform/system/notify.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/usb/mtp_peer.hpp"

namespace korvel_testing::peer {

struct PeerBackend {
    // `usb`, when given, stands between the backend and this machine's host.
    explicit PeerBackend(korvel_core::usb::UsbHost* usb = nullptr) {
        if (usb) platform.usb = usb;
        const korvel_core::Environment& process = korvel_core::Environment::process();
        if (auto piece = process.get("KORVEL_MTP_PIECE_MB")) env.set("KORVEL_MTP_PIECE_MB", *piece);
        if (process.has("KORVEL_MTP_DEBUG")) env.set("KORVEL_MTP_DEBUG", "");
        platform.notify = &notify;
        platform.env = &env;
        backend = std::make_unique<korvel_core::mtp::MtpBackend>(platform);
    }

    TempFolder state;
    korvel_core::sys::FileNotify notify{state.path() + "/notify"};
    korvel_core::MapEnvironment env;
    korvel_core::mtp::Platform platform =
        korvel_core::mtp::Platform::local(korvel_core::usb::libusb_host());
    std::unique_ptr<korvel_core::mtp::MtpBackend> backend;
    const std::string serial = kMtpPeerSerial;
};

}  // namespace korvel_testing::peer
