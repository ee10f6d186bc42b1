#include "testing/phone/sim_link.hpp"

namespace korvel_testing {

using korvel_core::Error;
using korvel_core::Result;
using korvel_core::mtp::UsbLink;

Result<std::unique_ptr<UsbLink>> open_sim_link(SimBus& bus, SimPhone& phone,
                                               const korvel_core::Environment& env) {
    std::unique_ptr<usb::Device> device = KTRY(bus.open(phone.device().info()));
    std::unique_ptr<usb::Interface> interface =
        KTRY(device->claim(phone.config().interface_number));
    std::unique_ptr<usb::Endpoint> in = KTRY(interface->open_endpoint(phone.config().bulk_in));
    std::unique_ptr<usb::Endpoint> out = KTRY(interface->open_endpoint(phone.config().bulk_out));
    return std::make_unique<UsbLink>(std::move(device), std::move(interface), std::move(in),
                                     std::move(out), 1, env);
}

}  // namespace korvel_testing
