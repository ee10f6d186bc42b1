// The driver-wide readers of the KORVEL_MTP_ variables: the tuning numbers
// and the debug log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/env.hpp"

namespace korvel_core::mtp {

// The value of KORVEL_MTP_<name>, read anew at each call: decimal digits,
// optionally after one '+', nothing else. Missing, empty, malformed or too
// large gives `fallback`; "0" gives 0.
size_t tuning(std::string_view name, size_t fallback,
              const Environment& env = Environment::process());

// Writes "[mtp] <message>" to standard error when KORVEL_MTP_DEBUG exists
// (whatever its value, the empty one too). Never fails.
void debug_log(const std::string& message, const Environment& env = Environment::process());

}  // namespace korvel_core::mtp
