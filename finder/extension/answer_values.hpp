// Reading the values of the agent's answers. Numbers keep whatever class the
// agent wrote, and a number too large for a signed 64-bit value is clamped to
// the nearest one it can hold, never converted out of range. Booleans are
// no numbers, and only the JSON value true is true.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json.hpp"

namespace korvel_finder {

using korvel_core::Json;

// `value` truncated toward zero and clamped to the signed 64-bit range.
int64_t clampedInteger(double value);

// A number that is exactly an integer (1, 7.0, 1e3), clamped; none for
// anything else (7.5, "7", true).
std::optional<int64_t> exactInteger(const Json& value);
// Any number, its integer part, clamped; none for anything else.
std::optional<int64_t> truncatedInteger(const Json& value);
// Any number as a double; none for anything else.
std::optional<double> number(const Json& value);

// The member `key` of an object when it is a text.
std::optional<std::string> textMember(const Json& object, const char* key);
// True only when `key` is the JSON value true.
bool isTrue(const Json& object, const char* key);

}  // namespace korvel_finder
