// Everything opening a simulated phone needs, in one place: a fake clock, the
// simulated bus with one phone on it, release notifications in a private
// folder, a camera daemon and holder probe that record what they are asked,
// and an environment of the test's own. Destroy any MtpDevice opened through
// it before the rig.
#pragma once

#include <memory>

#include "lib/env.hpp"
#include "mtp/device.hpp"
#include "testing/lib/fake_clock.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/phone/sim_phone.hpp"
#include "testing/phone/system_fakes.hpp"

namespace korvel_testing {

struct SimRig {
    explicit SimRig(PhoneConfig config = {}) : phone(bus, std::move(config)) {}

    // The rig's parts; `usb` defaults to the bus.
    korvel_core::mtp::Platform platform(korvel_core::usb::UsbHost* usb = nullptr) {
        return {usb ? usb : &bus, &notify, &camera, &probe, &clock, &env, 1};
    }
    korvel_core::Result<korvel_core::mtp::MtpDevice> connect(
        korvel_core::usb::UsbHost* usb = nullptr) {
        return korvel_core::mtp::MtpDevice::connect(phone.config().serial, events, platform(usb));
    }

    FakeClock clock;
    SimBus bus{&clock};
    SimPhone phone;
    TempFolder folder;
    EventLog log;
    RecordingNotify notify{&log, folder.path() + "/notify"};
    RecordingCameraDaemon camera{&log};
    ScriptedHolderProbe probe{&log, {}};
    korvel_core::MapEnvironment env;
    std::shared_ptr<korvel_core::mtp::DeviceEvents> events =
        std::make_shared<korvel_core::mtp::DeviceEvents>();
};

}  // namespace korvel_testing
