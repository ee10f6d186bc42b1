// A `UsbLink` on a simulated phone, put together the way the driver opens a
// phone (device opened, MTP interface claimed, both bulk endpoints open), so
// tests of the layers above the transport start from a working link.
#pragma once

#include <memory>

#include "lib/env.hpp"
#include "lib/error.hpp"
#include "mtp/usb_link.hpp"
#include "testing/phone/sim_phone.hpp"

namespace korvel_testing {

// No session is opened: call `open_session` (or not) as the test needs.
korvel_core::Result<std::unique_ptr<korvel_core::mtp::UsbLink>> open_sim_link(
    SimBus& bus, SimPhone& phone,
    const korvel_core::Environment& env = korvel_core::Environment::process());

}  // namespace korvel_testing
