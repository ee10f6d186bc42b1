// A check across phones: the MTP backend runs operations on all its phones
// one after the other, so no command may reach one simulated phone while
// another is in the middle of a transaction (receiving a data phase, or
// holding a reply the host has not read). A breach is recorded as a
// violation of the phone the command reached.
#pragma once

#include <vector>

#include "testing/phone/sim_phone.hpp"

namespace korvel_testing {

// The phones must outlive every host call made to any of them.
void watch_for_overlaps(const std::vector<SimPhone*>& phones);

}  // namespace korvel_testing
