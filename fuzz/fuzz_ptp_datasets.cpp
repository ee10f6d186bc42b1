// The PTP/MTP datasets a phone sends: property lists and handle arrays read
// back the same after being written anew, strings come out as well-formed
// UTF-8 that encodes within PTP's limit, and a date-time is read only in the
// forms MTP defines.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "lib/utf8.hpp"
#include "mtp/datasets.hpp"

namespace {

using namespace korvel_core::mtp;
using Bytes = std::vector<uint8_t>;

void put(Bytes& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A property list written apart from the driver: integers as UINT64,
// strings as PTP strings.
Bytes encode(const PropMap& map) {
    Bytes out;
    put(out, map.size(), 4);
    for (const auto& [handle, value] : map) {
        put(out, handle, 4);
        put(out, 0xDC07, 2);
        if (const uint64_t* v = value.as_int()) {
            put(out, 0x0008, 2);
            put(out, *v, 8);
        } else {
            put(out, 0xFFFF, 2);
            // A parsed string never passes the limit, so it always encodes.
            Bytes s = encode_ptp_string(*value.as_str()).value();
            out.insert(out.end(), s.begin(), s.end());
        }
    }
    return out;
}

bool digits(const std::string& s, size_t from, size_t to) {
    if (to > s.size()) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "YYYYMMDDThhmmss", optional "." and digits, then nothing, or "Z" and
// anything, or a sign and exactly four digits of hours (up to 23) and
// minutes (up to 59).
bool is_mtp_datetime_form(const std::string& s) {
    if (!digits(s, 0, 8) || s.size() < 15 || s[8] != 'T' || !digits(s, 9, 15)) return false;
    size_t at = 15;
    if (at < s.size() && s[at] == '.') {
        ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    }
    if (at == s.size() || s[at] == 'Z') return true;
    if (s[at] != '+' && s[at] != '-') return false;
    if (s.size() != at + 5 || !digits(s, at + 1, at + 5)) return false;
    int hours = (s[at + 1] - '0') * 10 + (s[at + 2] - '0');
    int minutes = (s[at + 3] - '0') * 10 + (s[at + 4] - '0');
    return hours <= 23 && minutes <= 59;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes bytes(data, data + size);

    if (auto map = parse_prop_list(bytes)) {
        for (const auto& [handle, value] : *map)
            if (const std::string* s = value.as_str())
                KORVEL_FUZZ_CHECK(korvel_core::is_valid_utf8(*s));
        auto again = parse_prop_list(encode(*map));
        KORVEL_FUZZ_CHECK(again.has_value() && *again == *map);
    }

    std::vector<uint32_t> handles = parse_u32_array(bytes);
    KORVEL_FUZZ_CHECK(size < 4 || handles.size() <= (size - 4) / 4);
    Bytes array;
    put(array, handles.size(), 4);
    for (uint32_t h : handles) put(array, h, 4);
    KORVEL_FUZZ_CHECK(parse_u32_array(array) == handles);

    if (auto text = parse_ptp_string(bytes, 0)) {
        KORVEL_FUZZ_CHECK(korvel_core::is_valid_utf8(*text));
        auto encodable = encode_ptp_string(*text);
        KORVEL_FUZZ_CHECK(encodable.ok());
        Bytes encoded = std::move(encodable).value();
        KORVEL_FUZZ_CHECK(encoded.size() == 1 + 2 * size_t{encoded[0]});
        KORVEL_FUZZ_CHECK(parse_ptp_string(encoded, 0) == text);
        if (auto when = parse_mtp_datetime(*text)) KORVEL_FUZZ_CHECK(is_mtp_datetime_form(*text));
    }
    std::string raw(bytes.begin(), bytes.end());
    if (parse_mtp_datetime(raw)) KORVEL_FUZZ_CHECK(is_mtp_datetime_form(raw));

    Child info = parse_object_info(7, bytes);
    KORVEL_FUZZ_CHECK(info.handle == 7 && korvel_core::is_valid_utf8(info.name));
    return 0;
}
