// The MTP wire datasets the driver reads and writes: ObjectInfo, object
// property lists, arrays of 32-bit values, PTP strings and MTP date-times.
// Every reader takes bytes straight from the phone: nothing it says (counts,
// lengths) is trusted to size memory or to index past the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lib/error.hpp"

namespace korvel_core::mtp {

// One value of an object property: an integer of any width, zero-extended,
// or a string.
struct PropValue {
    std::variant<uint64_t, std::string> value;

    static PropValue Int(uint64_t v) { return {v}; }
    static PropValue Str(std::string s) { return {std::move(s)}; }
    const uint64_t* as_int() const { return std::get_if<uint64_t>(&value); }
    const std::string* as_str() const { return std::get_if<std::string>(&value); }
    bool operator==(const PropValue&) const = default;
};

// The hash of every table keyed by object handles. Handles are the phone's
// choice: under the standard identity hash, handles that are all multiples
// of the bucket count (which a list's element count decides) share one
// bucket and make every look-up quadratic. A key drawn once per process
// leaves the phone no way to aim at a bucket.
struct HandleHash {
    size_t operator()(uint32_t handle) const noexcept;
};

// Object handle to the value of one property.
using PropMap = std::unordered_map<uint32_t, PropValue, HandleHash>;

// ObjectCompressedSize is 32 bits wide: this value stands for "4 GiB or
// more", and the data phase carries the real length.
inline constexpr uint32_t SIZE_UNKNOWN_32 = 0xFFFFFFFF;

// One object as a folder listing sees it.
struct Child {
    uint32_t handle = 0;
    std::string name;
    bool is_dir = false;  // the object format is Association
    uint64_t size = 0;    // as the phone reports it, for folders too
    std::optional<int64_t> modified;

    bool operator==(const Child&) const = default;

    // The child from property lists; the name is taken out of `names`. None
    // when the name, format or size is missing or of the wrong kind.
    static std::optional<Child> from_props(uint32_t handle, PropMap& names, const PropMap& formats,
                                           const PropMap& sizes, const PropMap& dates);
};

// An ObjectPropList dataset; none when it is cut short or holds a value type
// other than 8- to 64-bit integers and strings.
std::optional<PropMap> parse_prop_list(const std::vector<uint8_t>& bytes);

// A count and 32-bit values; a short array gives what fits.
std::vector<uint32_t> parse_u32_array(const std::vector<uint8_t>& bytes);

// The PTP string at `pos`; none when it runs past the data. Unpaired
// surrogates become U+FFFD.
std::optional<std::string> parse_ptp_string(const std::vector<uint8_t>& bytes, size_t pos);

// The most UTF-16 units of text a PTP string holds: its count byte counts
// the NUL too.
inline constexpr size_t PTP_STRING_MAX_UNITS = 254;
// The UTF-16 units `text` takes in a PTP string (ill-formed bytes count as
// U+FFFD, as they are sent).
size_t ptp_string_units(const std::string& text);
// `text` (UTF-8; ill-formed bytes become U+FFFD) as a PTP string: its UTF-16
// units and the NUL. A text over PTP_STRING_MAX_UNITS is refused, naming it,
// never cut.
Result<std::vector<uint8_t>> encode_ptp_string(const std::string& text);

// ObjectInfo's fixed part and the Filename string's count byte: a shorter
// dataset tells nothing about the object.
inline constexpr size_t OBJECT_INFO_MIN = 54;
// Where an ObjectInfo holds its ParentObject.
inline constexpr size_t OBJECT_INFO_PARENT = 38;

// An ObjectInfo dataset. Never fails: a short dataset gives "<unknown>", an
// unreadable file name "<unnamed>", an unreadable date none.
Child parse_object_info(uint32_t handle, const std::vector<uint8_t>& bytes);

// "YYYYMMDDThhmmss[.s][Z|+hhmm|-hhmm]" as seconds since 1970; no zone means
// local time. A zone is "Z" (whatever follows it) or a sign and exactly four
// digits, hours up to 23 and minutes up to 59, ending the text.
std::optional<int64_t> parse_mtp_datetime(const std::string& text);

}  // namespace korvel_core::mtp
