/*
 * Reads numbers, text and flags out of JSON values without throwing on a value of the wrong kind.
 * The integer readers map each JSON number kind to int64_t and saturate at its limits instead of
 * overflowing: exactInteger refuses floats with a fraction, while truncatedInteger drops the
 * fraction toward zero. number widens any number kind to double, and textMember and isTrue answer
 * none or false for a non-object, a missing key or a member of another type.
 */
#include "finder/extension/answer_values.hpp"

#include <cmath>
#include <limits>

namespace korvel_finder {

using korvel_core::JsonKind;

int64_t clampedInteger(double value) {
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isnan(value)) return 0;
    // Example: 1e19 gives INT64_MAX; -2^63 is exactly INT64_MIN, so the <= case returns that same
    // value.
    if (value >= kLimit) return std::numeric_limits<int64_t>::max();
    if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

std::optional<int64_t> exactInteger(const Json& value) {
    switch (korvel_core::json_kind(value)) {
        case JsonKind::Unsigned: {
            uint64_t u = value.get<uint64_t>();
            // Example: 18446744073709551615 saturates to INT64_MAX.
            return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? std::numeric_limits<int64_t>::max()
                       : static_cast<int64_t>(u);
        }
        case JsonKind::Negative:
            return value.get<int64_t>();
        case JsonKind::Float: {
            double d = value.get<double>();
            // 2.5 gives none and 3.0 gives 3; NaN is unequal to itself so it also gives none,
            // while infinities pass and are clamped.
            if (d != std::trunc(d)) return std::nullopt;
            return clampedInteger(d);
        }
        default:
            return std::nullopt;
    }
}

std::optional<int64_t> truncatedInteger(const Json& value) {
    if (korvel_core::json_kind(value) == JsonKind::Float)
        return clampedInteger(value.get<double>());
    return exactInteger(value);
}

std::optional<double> number(const Json& value) {
    switch (korvel_core::json_kind(value)) {
        case JsonKind::Unsigned:
            // Integers above 2^53 may round to the nearest double.
            return static_cast<double>(value.get<uint64_t>());
        case JsonKind::Negative:
            return static_cast<double>(value.get<int64_t>());
        case JsonKind::Float:
            return value.get<double>();
        default:
            return std::nullopt;
    }
}

std::optional<std::string> textMember(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool isTrue(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace korvel_finder
