/*
 * Builds the debug text of a FontFamily. Built-in kinds print as their plain names, and a Custom
 * family prints its name quoted and escaped. The name goes through the same rules as a string
 * literal, so quotes, backslashes and control bytes come out visible.
 */
#include "types/font.hpp"

#include <cstdio>

namespace quenta {

namespace {

// Escaped like a string literal in debug output: quotes, backslashes and
// control characters escaped, everything else (non-ASCII included) kept.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Each byte is read as unsigned, so bytes 0x80 and above reach the default case and are copied
    // unchanged, which keeps multi-byte UTF-8 intact.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[16];
                    std::snprintf(esc, sizeof esc, "\\u{%x}", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string FontFamily::debug_text() const {
    switch (kind) {
        case System:
            return "System";
        case Serif:
            return "Serif";
        case SansSerif:
            return "SansSerif";
        case Monospace:
            return "Monospace";
        case Custom:
            return "Custom(" + quoted(name) + ")";
    }
    // Reached only when kind holds a value outside the five named cases, which then prints as
    // "System".
    return "System";
}

}  // namespace quenta
