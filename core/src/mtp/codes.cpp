/*
 * Turns PTP/MTP operation and response codes into text for debug lines and errors. It builds name
 * tables from the X-macro lists, pairing each code with its stringized name. Lookups scan a table
 * linearly and fall back to hexadecimal when a code is absent.
 */
#include "mtp/codes.hpp"

#include <cstddef>
#include <cstdio>

namespace korvel_core::mtp {
namespace {

struct NamedCode {
    uint16_t code;
    const char* name;
};

// Each X(name, code) becomes {code, "name"}, so the tables stay in step with the constants.
#define KORVEL_MTP_NAMED(name, code) {code, #name},

constexpr NamedCode OPERATION_NAMES[] = {KORVEL_MTP_OPERATIONS(KORVEL_MTP_NAMED)};
constexpr NamedCode RESPONSE_NAMES[] = {KORVEL_MTP_RESPONSES(KORVEL_MTP_NAMED)};

#undef KORVEL_MTP_NAMED

// Returns the first matching entry, so with a repeated code the earlier name wins.
template <size_t N>
const char* find_name(const NamedCode (&table)[N], uint16_t code) {
    for (const NamedCode& entry : table) {
        if (entry.code == code) return entry.name;
    }
    return nullptr;
}

}  // namespace

const char* operation_name(uint16_t code) {
    return find_name(OPERATION_NAMES, code);
}
const char* response_name(uint16_t code) {
    return find_name(RESPONSE_NAMES, code);
}

namespace {
std::string hex_code(uint16_t code) {
    // Eight bytes hold "0x", four digits and the NUL, since a uint16_t never needs more than four
    // hex digits.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", code);
    return text;
}
}  // namespace

std::string operation_text(uint16_t code) {
    const char* name = operation_name(code);
    return name ? name : hex_code(code);
}

std::string response_text(uint16_t code) {
    const char* name = response_name(code);
    // For example, 0x2001 becomes "OK (0x2001)".
    return name ? std::string(name) + " (" + hex_code(code) + ")" : hex_code(code);
}

}  // namespace korvel_core::mtp
