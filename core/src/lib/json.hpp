// JSON as Korvel reads and writes it between processes.
//
// The reader is strict, because what it reads comes from another process
// (the device host agent's replies, entries in files): exactly one value and
// then only white space; well-formed UTF-8 only; a member name that appears
// twice in one object is an error anywhere in the document; at most 128
// levels of nesting; and numbers keep their exact class, so "1.5", "1e3" and
// "-0" are never integers and "-1" is never unsigned.
//
// Parsed values are nlohmann::ordered_json documents: members keep the order
// in which they were written, and writing a document back gives them in that
// order ("op" first in a request).
//
// Reading a document is done with the typed helpers below, which give errors
// that name the member and say what was expected and what was found:
//
//     Json doc = KTRY(parse_json(line));
//     auto obj = KTRY(JsonObject::of(doc, "reply"));
//     std::string status = KTRY(obj.get_string("status"));
//     std::optional<uint64_t> count = KTRY(obj.get_u64_or_null("count"));
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace korvel_core {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects the reader accepts; a document
// nested one level deeper is refused.
inline constexpr size_t kJsonMaxDepth = 128;

// Reads exactly one JSON value from `text`, which may be followed by white
// space only, by the strict rules above.
Result<Json> parse_json(std::string_view text);

// Writes `value` as compact JSON: no white space between tokens, UTF-8 text
// with only the characters JSON requires escaped, members in their order.
// Fails when a string in it is not well-formed UTF-8.
Result<std::string> write_json(const Json& value);

// What kind of value a document node is, with numbers split by exact class.
enum class JsonKind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
JsonKind json_kind(const Json& value);
// "null", "a boolean", "an unsigned integer", "a negative integer", "a number
// with a fraction or exponent", "a string", "an array", "an object".
const char* json_kind_name(JsonKind kind);

// Typed reads of one value. `what` names the value in the error, e.g.
// "entries[3]" or "\"size\"".
Result<std::string> json_get_string(const Json& value, std::string_view what);
Result<bool> json_get_bool(const Json& value, std::string_view what);
// Unsigned integers only: a negative integer or a float is an error.
Result<uint64_t> json_get_u64(const Json& value, std::string_view what);
// Integers that fit in signed 64 bits, written with or without a minus.
Result<int64_t> json_get_i64(const Json& value, std::string_view what);
// As above, or none for null.
Result<std::optional<uint64_t>> json_get_u64_or_null(const Json& value, std::string_view what);
Result<std::optional<int64_t>> json_get_i64_or_null(const Json& value, std::string_view what);
// The array's elements; the reference points into `value`.
Result<const Json::array_t*> json_get_array(const Json& value, std::string_view what);

// A view of one JSON object for reading it member by member. It refers to the
// document it was made from, which must outlive it. Member names are compared
// exactly; members that are not asked for are ignored. The `_or_null`
// readers give none for a missing member and for null; the others fail on a
// missing member.
class JsonObject {
  public:
    // Fails when `value` is not an object; `what` names it in that error.
    static Result<JsonObject> of(const Json& value, std::string_view what);

    // The member's value, or null when there is no such member.
    const Json* find(std::string_view key) const;
    // The member's value; fails when there is no such member.
    Result<const Json*> get(std::string_view key) const;

    Result<std::string> get_string(std::string_view key) const;
    Result<bool> get_bool(std::string_view key) const;
    Result<uint64_t> get_u64(std::string_view key) const;
    Result<int64_t> get_i64(std::string_view key) const;
    Result<std::optional<uint64_t>> get_u64_or_null(std::string_view key) const;
    Result<std::optional<int64_t>> get_i64_or_null(std::string_view key) const;
    Result<std::optional<std::string>> get_string_or_null(std::string_view key) const;
    Result<const Json::array_t*> get_array(std::string_view key) const;
    Result<JsonObject> get_object(std::string_view key) const;

  private:
    explicit JsonObject(const Json* value) : value_(value) {}
    const Json* value_;
};

}  // namespace korvel_core
