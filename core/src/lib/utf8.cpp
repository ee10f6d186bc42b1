#include "lib/utf8.hpp"

#include <cstdint>

namespace korvel_core {
namespace {

// The well-formed byte sequences, by lead byte: how many bytes follow it and
// the range the first of them must lie in (the rest are always 80..BF). The
// narrowed first ranges are what exclude overlongs (E0, F0), surrogates (ED)
// and code points above U+10FFFF (F4).
struct LeadRule {
    uint8_t trail;   // continuation bytes that follow; 0 for ASCII
    uint8_t lo, hi;  // range of the first continuation byte
};

constexpr bool lead_is_invalid(uint8_t b) {
    return (b >= 0x80 && b <= 0xC1) || b >= 0xF5;
}

LeadRule lead_rule(uint8_t b) {
    if (b < 0x80) return {0, 0, 0};
    if (b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {3, 0x80, 0xBF};
}

// Looks at the sequence starting at `i`: gives the bytes it spans and whether
// it is a whole well-formed character. An ill-formed result spans exactly the
// maximal subpart (at least one byte), which is what one U+FFFD stands for.
size_t scan(std::string_view s, size_t i, bool* whole) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (lead_is_invalid(b)) {
        *whole = false;
        return 1;
    }
    LeadRule rule = lead_rule(b);
    size_t n = 1;
    for (uint8_t k = 0; k < rule.trail; ++k, ++n) {
        if (i + n >= s.size()) {
            *whole = false;
            return n;
        }
        uint8_t c = static_cast<uint8_t>(s[i + n]);
        uint8_t lo = k == 0 ? rule.lo : 0x80;
        uint8_t hi = k == 0 ? rule.hi : 0xBF;
        if (c < lo || c > hi) {
            *whole = false;
            return n;
        }
    }
    *whole = true;
    return n;
}

}  // namespace

size_t valid_utf8_prefix(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (static_cast<uint8_t>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        bool whole = false;
        size_t n = scan(text, i, &whole);
        if (!whole) return i;
        i += n;
    }
    return i;
}

bool is_valid_utf8(std::string_view text) {
    return valid_utf8_prefix(text) == text.size();
}

std::string decode_utf8_lossy(std::string_view text) {
    size_t good = valid_utf8_prefix(text);
    if (good == text.size()) return std::string(text);
    std::string out(text.substr(0, good));
    out.reserve(text.size() + 8);
    size_t i = good;
    while (i < text.size()) {
        bool whole = false;
        size_t n = scan(text, i, &whole);
        if (whole)
            out.append(text.substr(i, n));
        else
            out.append("\xEF\xBF\xBD");
        i += n;
    }
    return out;
}

namespace {

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string utf16_to_utf8(std::span<const uint16_t> units) {
    constexpr uint32_t kReplacement = 0xFFFD;
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t u = units[i];
        bool high = u >= 0xD800 && u <= 0xDBFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
        }
    }
    return out;
}

}  // namespace korvel_core
