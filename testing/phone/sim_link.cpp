/*
 * Builds a UsbLink on a simulated phone from the interface and bulk endpoints its config names,
 * after claiming them on the bus.
 */
#include "testing/phone/sim_link.hpp"

namespace korvel_testing {

using korvel_core::Error;
using korvel_core::Result;
using korvel_core::mtp::UsbLink;

Result<std::unique_ptr<UsbLink>> open_sim_link(SimBus& bus, SimPhone& phone,
                                               const korvel_core::Environment& env) {
    const PhoneConfig& c = phone.config();
    // A failure to claim is returned at once, and no link is made.
    SimClaim claim = KTRY(
        claim_sim_device(bus, phone.device().info(), c.interface_number, c.bulk_in, c.bulk_out));
    return std::make_unique<UsbLink>(std::move(claim.device), std::move(claim.interface),
                                     std::move(claim.in), std::move(claim.out), 1, env);
}

}  // namespace korvel_testing
