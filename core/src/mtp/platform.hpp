// What the MTP driver needs of the machine beyond the link itself: the USB
// host, the release notifications, the camera daemon, the holder probe, time
// and the environment. Tests put simulated parts in their place.
#pragma once

#include <cstdint>
#include <functional>

#include "lib/clock.hpp"
#include "lib/env.hpp"
#include "platform/system/camera_daemon.hpp"
#include "platform/system/holders.hpp"
#include "platform/system/notify.hpp"
#include "platform/usb/usb.hpp"

namespace korvel_core::mtp {

struct Platform {
    usb::UsbHost* usb = nullptr;
    sys::Notify* notify = nullptr;
    sys::CameraDaemon* camera = nullptr;
    sys::HolderProbe* holders = nullptr;
    Clock* clock = nullptr;
    const Environment* env = nullptr;
    uint32_t own_pid = 0;
    // The number each upload's hidden names are drawn from (replace.hpp):
    // random when unset, scripted by tests.
    std::function<uint64_t()> upload_tokens = nullptr;

    // This machine: the given USB host (a program passes libusb), the user's
    // notifications, /proc, the steady clock and the process environment.
    static Platform local(usb::UsbHost& usb);
};

}  // namespace korvel_core::mtp
