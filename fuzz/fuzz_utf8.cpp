// UTF-8 validation and lossy decoding against a reference decoder written
// apart from the library's.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "lib/utf8.hpp"

namespace {

// Length of the well-formed sequence at `at`, or 0 (Unicode table 3-7).
size_t sequence_length(std::string_view s, size_t at) {
    // b(i) gives the byte at at+i, or 0x100 past the end, which no range below accepts, so a
    // sequence cut short by the end of the input scores 0.
    auto b = [&](size_t i) { return at + i < s.size() ? static_cast<uint8_t>(s[at + i]) : 0x100; };
    auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    unsigned c = b(0);
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 are not in range and fall through to 0, since they could only start overlong
    // two-byte forms; "\xC3\xA9" gives 2.
    if (in(c, 0xC2, 0xDF)) return in(b(1), 0x80, 0xBF) ? 2 : 0;
    // After E0 the second byte must be A0..BF, which shuts out overlong three-byte forms.
    if (c == 0xE0) return in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF))
        return in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    // After ED the second byte stops at 9F, which shuts out the surrogate range.
    if (c == 0xED) return in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0)
        return in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    if (in(c, 0xF1, 0xF3))
        return in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    // After F4 the second byte stops at 8F, so nothing above U+10FFFF passes; F5..FF and lone
    // continuation bytes reach the final return 0.
    if (c == 0xF4)
        return in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    return 0;
}

// Steps over whole sequences and stops at the first one that is not well formed, returning the
// bytes before it; "ab\xC3" gives 2.
size_t reference_prefix(std::string_view s) {
    size_t at = 0;
    while (at < s.size()) {
        size_t n = sequence_length(s, at);
        if (n == 0) break;
        at += n;
    }
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel_core;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    size_t prefix = valid_utf8_prefix(text);
    KORVEL_FUZZ_CHECK(prefix == reference_prefix(text));
    KORVEL_FUZZ_CHECK(is_valid_utf8(text) == (prefix == text.size()));

    std::string lossy = decode_utf8_lossy(text);
    KORVEL_FUZZ_CHECK(is_valid_utf8(lossy));
    if (prefix == text.size()) KORVEL_FUZZ_CHECK(lossy == text);
    // The well-formed prefix comes through unchanged, and only a bad byte
    // starts a replacement.
    KORVEL_FUZZ_CHECK(lossy.compare(0, prefix, text.substr(0, prefix)) == 0);
    // U+FFFD, encoded as EF BF BD, must start exactly where the well-formed prefix ends.
    if (prefix < text.size()) KORVEL_FUZZ_CHECK(lossy.compare(prefix, 3, "\xEF\xBF\xBD") == 0);
    // The lossy output is already valid, so decoding it again must leave it unchanged.
    KORVEL_FUZZ_CHECK(decode_utf8_lossy(lossy) == lossy);

    // Bytes are paired little-endian into UTF-16 units; an odd last byte is dropped.
    std::vector<uint16_t> units(size / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    std::string from_utf16 = utf16_to_utf8(units);
    KORVEL_FUZZ_CHECK(is_valid_utf8(from_utf16));
    // No unit may cost more than three bytes of output.
    KORVEL_FUZZ_CHECK(from_utf16.size() <= 3 * units.size());
    return 0;
}
