#include "mtp/datasets.hpp"

#include <algorithm>
#include <random>

#include "lib/model.hpp"
#include "lib/utf8.hpp"
#include "mtp/codes.hpp"

namespace korvel_core::mtp {
namespace {

// Data types of property values (MTP 1.1 table 3-3) that the driver reads;
// every other type (128-bit integers, arrays, undefined) makes a property
// list unparseable.
#define KORVEL_MTP_DATA_TYPES(X) \
    X(INT8, 0x0001)              \
    X(UINT8, 0x0002)             \
    X(INT16, 0x0003)             \
    X(UINT16, 0x0004)            \
    X(INT32, 0x0005)             \
    X(UINT32, 0x0006)            \
    X(INT64, 0x0007)             \
    X(UINT64, 0x0008)            \
    X(STR, 0xFFFF)

namespace data_type {
#define KORVEL_MTP_CONSTANT(name, code) inline constexpr uint16_t name = code;
KORVEL_MTP_DATA_TYPES(KORVEL_MTP_CONSTANT)
#undef KORVEL_MTP_CONSTANT
}  // namespace data_type

// The smallest element of a property list: handle, property code and data
// type (8 bytes) and a 1-byte value (an INT8, or an empty string's count).
constexpr size_t kMinPropElement = 9;
constexpr size_t kObjectInfoFilename = 52;

uint64_t read_le(const std::vector<uint8_t>& b, size_t pos, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | b[pos + i];
    return v;
}

bool fits(const std::vector<uint8_t>& b, size_t pos, size_t width) {
    return pos <= b.size() && width <= b.size() - pos;
}

// `text` must be well-formed UTF-8.
std::vector<uint16_t> utf8_to_utf16(const std::string& text) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(cp));
        }
    }
    return out;
}

// Width of an integer value by data type; 0 for the types not accepted.
size_t int_width(uint16_t type) {
    switch (type) {
        case data_type::INT8:
        case data_type::UINT8:
            return 1;
        case data_type::INT16:
        case data_type::UINT16:
            return 2;
        case data_type::INT32:
        case data_type::UINT32:
            return 4;
        case data_type::INT64:
        case data_type::UINT64:
            return 8;
        default:
            return 0;
    }
}

// An unsigned decimal field of exactly the characters [from, to).
std::optional<uint32_t> digits(const std::string& s, size_t from, size_t to) {
    if (to > s.size() || from >= to) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = from; i < to; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    return v;
}

}  // namespace

size_t HandleHash::operator()(uint32_t handle) const noexcept {
    static const uint64_t key = [] {
        std::random_device source;
        return (uint64_t{source()} << 32) ^ source();
    }();
    // splitmix64's finalizer: every bit of the keyed handle reaches every
    // bit of the hash, so the bucket (its low bits) depends on the key.
    uint64_t x = handle + key;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return static_cast<size_t>(x ^ (x >> 31));
}

std::optional<PropMap> parse_prop_list(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    auto count = static_cast<uint32_t>(read_le(bytes, 0, 4));
    PropMap map;
    // The count comes from the phone: room for no more elements than the
    // data can hold.
    map.reserve(std::min<size_t>(count, (bytes.size() - 4) / kMinPropElement));
    size_t pos = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (!fits(bytes, pos, 8)) return std::nullopt;
        auto handle = static_cast<uint32_t>(read_le(bytes, pos, 4));
        auto type = static_cast<uint16_t>(read_le(bytes, pos + 6, 2));
        pos += 8;
        PropValue value;
        if (type == data_type::STR) {
            auto s = parse_ptp_string(bytes, pos);
            if (!s) return std::nullopt;
            pos += 1 + 2 * size_t{bytes[pos]};
            value = PropValue::Str(std::move(*s));
        } else if (size_t width = int_width(type)) {
            if (!fits(bytes, pos, width)) return std::nullopt;
            value = PropValue::Int(read_le(bytes, pos, width));
            pos += width;
        } else {
            return std::nullopt;
        }
        map.insert_or_assign(handle, std::move(value));
    }
    return map;
}

std::vector<uint32_t> parse_u32_array(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> out;
    if (bytes.size() < 4) return out;
    auto count = static_cast<uint32_t>(read_le(bytes, 0, 4));
    out.reserve(std::min<size_t>(count, (bytes.size() - 4) / 4));
    for (size_t i = 0; i < count && fits(bytes, 4 + 4 * i, 4); ++i)
        out.push_back(static_cast<uint32_t>(read_le(bytes, 4 + 4 * i, 4)));
    return out;
}

std::optional<std::string> parse_ptp_string(const std::vector<uint8_t>& bytes, size_t pos) {
    if (pos >= bytes.size()) return std::nullopt;
    size_t n = bytes[pos];
    if (n == 0) return std::string();
    // The last unit counted is the terminating NUL; it is neither read nor
    // checked, since phones differ in whether they send it.
    if (!fits(bytes, pos + 1, 2 * (n - 1))) return std::nullopt;
    std::vector<uint16_t> units(n - 1);
    for (size_t i = 0; i + 1 < n; ++i)
        units[i] = static_cast<uint16_t>(read_le(bytes, pos + 1 + 2 * i, 2));
    return utf16_to_utf8(units);
}

size_t ptp_string_units(const std::string& text) {
    return utf8_to_utf16(decode_utf8_lossy(text)).size();
}

Result<std::vector<uint8_t>> encode_ptp_string(const std::string& text) {
    if (text.empty()) return std::vector<uint8_t>{0};
    std::vector<uint16_t> units = utf8_to_utf16(decode_utf8_lossy(text));
    // A cut name would be another name: the phone would make, or rename to,
    // an object nobody asked for.
    if (units.size() > PTP_STRING_MAX_UNITS)
        return errorf("“%s” is too long for the phone (%zu UTF-16 units; at most %zu)",
                      text.c_str(), units.size(), PTP_STRING_MAX_UNITS);
    units.push_back(0);
    std::vector<uint8_t> out;
    out.reserve(1 + 2 * units.size());
    out.push_back(static_cast<uint8_t>(units.size()));
    for (uint16_t u : units) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

Child parse_object_info(uint32_t handle, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < OBJECT_INFO_MIN) return Child{handle, "<unknown>", false, 0, std::nullopt};
    auto format = static_cast<uint16_t>(read_le(bytes, 4, 2));
    uint64_t size = read_le(bytes, 8, 4);
    std::string name = parse_ptp_string(bytes, kObjectInfoFilename).value_or("<unnamed>");

    std::optional<int64_t> modified;
    size_t capture = kObjectInfoFilename + 1 + 2 * size_t{bytes[kObjectInfoFilename]};
    if (capture < bytes.size()) {
        size_t modification = capture + 1 + 2 * size_t{bytes[capture]};
        if (auto text = parse_ptp_string(bytes, modification)) modified = parse_mtp_datetime(*text);
    }
    return Child{handle, std::move(name), format == format::Association, size, modified};
}

std::optional<int64_t> parse_mtp_datetime(const std::string& text) {
    if (text.size() <= 8 || text[8] != 'T') return std::nullopt;
    auto year = digits(text, 0, 4), month = digits(text, 4, 6), day = digits(text, 6, 8);
    auto hour = digits(text, 9, 11), minute = digits(text, 11, 13), second = digits(text, 13, 15);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

    std::string rest = text.size() > 15 ? text.substr(15) : std::string();
    if (!rest.empty() && rest[0] == '.') {
        size_t end = 1;
        while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
        rest.erase(0, end);
    }
    auto at = [&](bool utc, int32_t offset) {
        return epoch_from_parts(static_cast<int32_t>(*year), static_cast<int32_t>(*month),
                                static_cast<int32_t>(*day), *hour, *minute, *second, utc, offset);
    };
    if (rest.empty()) return at(false, 0);
    if (rest[0] == 'Z') return at(true, 0);
    if (rest[0] == '+' || rest[0] == '-') {
        // Exactly the sign and four digits, hours and minutes of a zone: a
        // sign inside a field ("+-1-3"), a value out of range ("+9999") or
        // anything after the digits is not a date-time.
        if (rest.size() != 5) return std::nullopt;
        auto hours = digits(rest, 1, 3), minutes = digits(rest, 3, 5);
        if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
        auto offset = static_cast<int32_t>(*hours * 60 + *minutes);
        return at(true, rest[0] == '-' ? -offset : offset);
    }
    return std::nullopt;
}

std::optional<Child> Child::from_props(uint32_t handle, PropMap& names, const PropMap& formats,
                                       const PropMap& sizes, const PropMap& dates) {
    auto name_it = names.find(handle);
    if (name_it == names.end()) return std::nullopt;
    PropValue name = std::move(name_it->second);
    names.erase(name_it);
    if (!name.as_str()) return std::nullopt;

    auto format_it = formats.find(handle);
    if (format_it == formats.end()) return std::nullopt;
    const uint64_t* format = format_it->second.as_int();
    bool is_dir = format && *format == format::Association;

    auto size_it = sizes.find(handle);
    if (size_it == sizes.end() || !size_it->second.as_int()) return std::nullopt;

    std::optional<int64_t> modified;
    auto date_it = dates.find(handle);
    if (date_it != dates.end() && date_it->second.as_str())
        modified = parse_mtp_datetime(*date_it->second.as_str());

    return Child{handle, std::get<std::string>(std::move(name.value)), is_dir,
                 *size_it->second.as_int(), modified};
}

}  // namespace korvel_core::mtp
