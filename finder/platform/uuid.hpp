// Fresh random UUIDs in their standard text form: 36 characters, upper-case
// hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by hyphens.
#pragma once

#include <string>
#include <string_view>

namespace fp {

std::string uuidText();

// True when `text` has exactly that form (upper case only).
bool isUuidText(std::string_view text);

}  // namespace fp
