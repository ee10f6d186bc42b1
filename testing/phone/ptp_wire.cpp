/*
 * Encodes and decodes PTP fields little-endian on the phone's side. Packer appends fields to a
 * growing buffer, and Unpacker reads them from a span with a failure flag that sticks. The free
 * functions build whole containers and arrays from them. Strings cross between the test's UTF-8
 * and PTP's UTF-16 units through two local converters.
 */
#include "testing/phone/ptp_wire.hpp"

#include <cstring>

namespace korvel_testing::ptp {

Packer& Packer::u8(uint8_t v) {
    out_.push_back(v);
    return *this;
}

Packer& Packer::u16(uint16_t v) {
    // Low byte first: 0x1002 becomes 02 10. u32 and u64 stack the same way, low half first.
    return u8(v & 0xFF).u8(v >> 8);
}

Packer& Packer::u32(uint32_t v) {
    return u16(v & 0xFFFF).u16(v >> 16);
}

Packer& Packer::u64(uint64_t v) {
    return u32(static_cast<uint32_t>(v)).u32(v >> 32);
}

Packer& Packer::raw(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
}

namespace {

// UTF-8 to UTF-16 for the names a test gives the phone (well-formed input).
std::u16string to_utf16(const std::string& s) {
    std::u16string out;
    // The lead byte sets the sequence length and its payload bits, and each continuation byte adds
    // six bits. A sequence cut short by the end of the string keeps the bits read so far.
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        uint32_t cp;
        int n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c >> 5 == 6) {
            cp = c & 0x1F;
            n = 2;
        } else if (c >> 4 == 14) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        i += n;
        // Code points above the BMP become a surrogate pair: U+1F600 leaves 0xF600, which gives
        // D83D then DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string to_utf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // A high surrogate followed by a low one is joined back into one code point. Any other
        // unit, paired or not, is encoded by its own value.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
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
    return out;
}

}  // namespace

Packer& Packer::str(const std::string& utf8) {
    if (utf8.empty()) return u8(0);
    std::u16string units = to_utf16(utf8);
    // The count byte includes the NUL, so capping at 254 units keeps it at 255 or less. "ab" packs
    // as 03, 61 00, 62 00, 00 00.
    if (units.size() > 254) units.resize(254);
    u8(static_cast<uint8_t>(units.size() + 1));
    for (char16_t u : units) u16(u);
    return u16(0);
}

bool Unpacker::take(size_t n, const uint8_t** out) {
    // at_ never passes the size, so the subtraction cannot wrap. After one short read every call
    // fails, even if bytes remain.
    if (failed_ || bytes_.size() - at_ < n) {
        failed_ = true;
        return false;
    }
    *out = bytes_.data() + at_;
    at_ += n;
    return true;
}

std::optional<uint16_t> Unpacker::u16() {
    const uint8_t* p;
    if (!take(2, &p)) return std::nullopt;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

std::optional<uint32_t> Unpacker::u32() {
    auto lo = u16();
    // Both halves are read before the check, which is harmless because failure sticks.
    auto hi = u16();
    if (!lo || !hi) return std::nullopt;
    return static_cast<uint32_t>(*lo) | static_cast<uint32_t>(*hi) << 16;
}

std::optional<std::string> Unpacker::str() {
    const uint8_t* count;
    if (!take(1, &count)) return std::nullopt;
    if (*count == 0) return std::string();
    std::u16string units;
    for (int i = 0; i < *count; ++i) {
        auto u = u16();
        if (!u) return std::nullopt;
        // The count covers the terminating unit, which is read to advance but not kept.
        if (i + 1 < *count) units.push_back(static_cast<char16_t>(*u));
    }
    return to_utf8(units);
}

bool Unpacker::skip(size_t n) {
    const uint8_t* p;
    return take(n, &p);
}

std::optional<Header> parse_header(std::span<const uint8_t> bytes) {
    Unpacker in(bytes);
    Header h;
    auto length = in.u32();
    auto kind = in.u16();
    auto code = in.u16();
    auto tid = in.u32();
    // Fewer than 12 bytes yield nothing. The length field is not checked against the span.
    if (!length || !kind || !code || !tid) return std::nullopt;
    h.length = *length;
    h.kind = *kind;
    h.code = *code;
    h.tid = *tid;
    return h;
}

std::vector<uint8_t> container(uint16_t kind, uint16_t code, uint32_t tid,
                               const std::vector<uint32_t>& params) {
    Packer p;
    // OpenSession with one parameter gets length 16.
    p.u32(static_cast<uint32_t>(12 + 4 * params.size())).u16(kind).u16(code).u32(tid);
    for (uint32_t v : params) p.u32(v);
    return p.take();
}

std::vector<uint8_t> data_header(uint32_t length, uint16_t code, uint32_t tid) {
    return Packer().u32(length).u16(KIND_DATA).u16(code).u32(tid).take();
}

std::vector<uint8_t> u32_array(const std::vector<uint32_t>& values) {
    Packer p;
    // A count followed by the values: {5, 7} packs as 12 bytes.
    p.u32(static_cast<uint32_t>(values.size()));
    for (uint32_t v : values) p.u32(v);
    return p.take();
}

}  // namespace korvel_testing::ptp
