/*
 * Reads and writes JSON strictly on top of nlohmann. parse_json first checks the UTF-8, then
 * drives the library's SAX parser into StrictBuilder. StrictBuilder builds the tree itself, so it
 * can refuse repeated member names, nesting past kJsonMaxDepth and binary values, and read "-0" as
 * a float. The typed getters check each value's JsonKind before converting it, so mismatches come
 * back as errors instead of library exceptions. JsonObject wraps an object value and looks members
 * up by name, and its errors name the member quoted.
 */
#include "lib/json.hpp"

#include <limits>
#include <unordered_set>
#include <vector>

#include "lib/utf8.hpp"

namespace korvel_core {
namespace {

// A member name as it may appear in an error: escaped, and cut short when a
// peer sends something long.
std::string quoted_key(std::string_view key) {
    // For example, a 100-byte key keeps 64 bytes and is quoted and escaped by dump, and "…" goes
    // in before the closing quote to show the cut.
    constexpr size_t kMax = 64;
    std::string k(key.substr(0, kMax));
    k = decode_utf8_lossy(k);  // a cut may split a character
    std::string out = Json(k).dump();
    // out.size() - 1 is the position of the closing quote that dump wrote.
    if (key.size() > kMax) out.insert(out.size() - 1, "…");
    return out;
}

// Builds the document from nlohmann's SAX events, refusing what the lenient
// DOM parser would accept: repeated member names, excessive depth, and "-0"
// posing as an integer.
class StrictBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The finished document, read once sax_parse returns true. error holds the first reason a
    // callback stopped parsing, and stays empty when the library stopped for a reason it reports
    // otherwise.
    Json root;
    std::string error;

    // Each callback returns whether parsing may go on; any false makes sax_parse stop and return
    // false.
    bool null() { return add(Json(nullptr)); }
    bool boolean(bool v) { return add(Json(v)); }
    bool number_integer(number_integer_t v) {
        // Only a written minus sign makes the lexer produce a signed integer,
        // so 0 here was "-0": a float, as the agent's own JSON library reads it.
        if (v == 0) return add(Json(-0.0));
        return add(Json(v));
    }
    bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
    bool string(string_t& v) { return add(Json(std::move(v))); }
    bool binary(binary_t&) {
        error = "binary values are not JSON";
        return false;
    }

    bool start_object(size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    // Each object's frame has its own key set, so a name may repeat across different objects but
    // not within one. The accepted name waits in pending_key_ until its value arrives and place
    // appends the pair.
    bool key(string_t& k) {
        Frame& f = stack_.back();
        if (!f.keys.insert(k).second) {
            error = "duplicate member " + quoted_key(k);
            return false;
        }
        pending_key_ = std::move(k);
        return true;
    }

    // The text after the first "] " is kept; a message without one is kept whole.
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string what = ex.what();
        size_t close = what.find("] ");
        error = close == std::string::npos ? what : what.substr(close + 2);
        return false;
    }

  private:
    struct Frame {
        // Points at the container's slot in its parent. That slot stays put while the frame is
        // open, because the parent is appended to only after this frame closes, so no reallocation
        // moves it.
        Json* value;
        std::unordered_set<std::string> keys;  // objects only
    };

    // Places a finished value in the innermost open container (or as the
    // root) and gives its new home.
    Json* place(Json&& v) {
        // With no container open, the value is the document itself.
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& parent = *stack_.back().value;
        if (parent.is_array()) {
            auto& arr = parent.get_ref<Json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        // ordered_map's own insertion looks for the key first, which is
        // quadratic for a large object; duplicates are already ruled out by
        // the frame's key set, so append to its vector directly.
        auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
        members.emplace_back(std::move(pending_key_), std::move(v));
        return &members.back().second;
    }

    bool add(Json&& v) {
        place(std::move(v));
        return true;
    }

    bool open(Json&& container) {
        // stack_ counts only open containers, so the limit is on nesting depth; scalars inside the
        // deepest container do not add to it.
        if (stack_.size() >= kJsonMaxDepth) {
            error = strf("nesting deeper than %zu levels", kJsonMaxDepth);
            return false;
        }
        // The container goes into its parent first, so the pushed frame points at its final home
        // rather than at the temporary.
        Json* home = place(std::move(container));
        stack_.push_back(Frame{home, {}});
        return true;
    }

    bool close() {
        // The parser sends each end event only for an open container, so the stack is never empty
        // here.
        stack_.pop_back();
        return true;
    }

    std::vector<Frame> stack_;
    std::string pending_key_;
};

// For example, what "\"size\"" with a string found gives "\"size\": expected an unsigned integer,
// found a string".
Error type_error(std::string_view what, const char* expected, const Json& found) {
    return errorf("%.*s: expected %s, found %s", static_cast<int>(what.size()), what.data(),
                  expected, json_kind_name(json_kind(found)));
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
    // good is the length of the valid prefix, so the error gives the offset of the first bad byte,
    // and the parser only ever sees valid UTF-8.
    size_t good = valid_utf8_prefix(text);
    if (good != text.size()) return errorf("invalid UTF-8 at byte %zu", good);

    StrictBuilder builder;
    bool ok = false;
    try {
        // strict=true makes any text after the first value an error, and ignore_comments=false
        // refuses comments.
        ok = Json::sax_parse(text.begin(), text.end(), &builder,
                             nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        // Whatever the parse throws becomes an error carrying its message instead of leaving the
        // function.
        return Error(ex.what());
    }
    if (!ok) return Error(builder.error.empty() ? "unreadable JSON" : builder.error);
    return std::move(builder.root);
}

Result<std::string> write_json(const Json& value) {
    try {
        // An indent of -1 gives compact output, and ensure_ascii=false keeps non-ASCII text as raw
        // UTF-8. The strict handler throws type_error on invalid UTF-8 in a string, which the
        // catch below turns into an error.
        return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        return Error("JSON text holds invalid UTF-8");
    }
}

JsonKind json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return JsonKind::Null;
        case Json::value_t::boolean:
            return JsonKind::Bool;
        case Json::value_t::number_unsigned:
            return JsonKind::Unsigned;
        case Json::value_t::number_integer:
            // A signed value of zero or more counts as Unsigned, so 5 reads the same whether the
            // library stored it signed or unsigned, for example when it was built from an int64_t.
            return v.get<int64_t>() < 0 ? JsonKind::Negative : JsonKind::Unsigned;
        case Json::value_t::number_float:
            return JsonKind::Float;
        case Json::value_t::string:
            return JsonKind::String;
        case Json::value_t::array:
            return JsonKind::Array;
        case Json::value_t::object:
            return JsonKind::Object;
        default:
            return JsonKind::Null;  // binary and discarded never come from the reader
    }
}

const char* json_kind_name(JsonKind kind) {
    switch (kind) {
        case JsonKind::Null:
            return "null";
        case JsonKind::Bool:
            return "a boolean";
        case JsonKind::Unsigned:
            return "an unsigned integer";
        case JsonKind::Negative:
            return "a negative integer";
        case JsonKind::Float:
            return "a number with a fraction or exponent";
        case JsonKind::String:
            return "a string";
        case JsonKind::Array:
            return "an array";
        case JsonKind::Object:
            return "an object";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

Result<std::string> json_get_string(const Json& v, std::string_view what) {
    if (!v.is_string()) return type_error(what, "a string", v);
    return v.get<std::string>();
}

Result<bool> json_get_bool(const Json& v, std::string_view what) {
    if (!v.is_boolean()) return type_error(what, "true or false", v);
    return v.get<bool>();
}

Result<uint64_t> json_get_u64(const Json& v, std::string_view what) {
    // A float such as 1.0 and a negative such as -1 are both refused.
    if (json_kind(v) != JsonKind::Unsigned) return type_error(what, "an unsigned integer", v);
    return v.get<uint64_t>();
}

Result<int64_t> json_get_i64(const Json& v, std::string_view what) {
    JsonKind k = json_kind(v);
    if (k == JsonKind::Negative) return v.get<int64_t>();
    if (k == JsonKind::Unsigned) {
        uint64_t u = v.get<uint64_t>();
        // For example, 9223372036854775808 fails here, while 9223372036854775807 converts.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return errorf("%.*s: %llu does not fit in a signed 64-bit integer",
                          static_cast<int>(what.size()), what.data(),
                          static_cast<unsigned long long>(u));
        return static_cast<int64_t>(u);
    }
    return type_error(what, "an integer", v);
}

Result<std::optional<uint64_t>> json_get_u64_or_null(const Json& v, std::string_view what) {
    // Null gives an empty optional; any other value must pass the plain getter, and its error is
    // returned unchanged.
    if (v.is_null()) return std::optional<uint64_t>();
    return std::optional<uint64_t>(KTRY(json_get_u64(v, what)));
}

Result<std::optional<int64_t>> json_get_i64_or_null(const Json& v, std::string_view what) {
    if (v.is_null()) return std::optional<int64_t>();
    return std::optional<int64_t>(KTRY(json_get_i64(v, what)));
}

Result<const Json::array_t*> json_get_array(const Json& v, std::string_view what) {
    if (!v.is_array()) return type_error(what, "an array", v);
    return &v.get_ref<const Json::array_t&>();
}

Result<JsonObject> JsonObject::of(const Json& v, std::string_view what) {
    if (!v.is_object()) return type_error(what, "an object", v);
    return JsonObject(&v);
}

const Json* JsonObject::find(std::string_view key) const {
    // A linear scan over the members in their stored order; an absent key gives nullptr.
    for (const auto& [k, v] : value_->get_ref<const Json::object_t&>())
        if (k == key) return &v;
    return nullptr;
}

Result<const Json*> JsonObject::get(std::string_view key) const {
    const Json* v = find(key);
    // For example, "missing \"size\"", with the key quoted and cut as in quoted_key.
    if (!v) return Error("missing " + quoted_key(key));
    return v;
}

Result<std::string> JsonObject::get_string(std::string_view key) const {
    // A missing member fails in get before any type check; the quoted key is the label of a type
    // error.
    return json_get_string(*KTRY(get(key)), quoted_key(key));
}

Result<bool> JsonObject::get_bool(std::string_view key) const {
    return json_get_bool(*KTRY(get(key)), quoted_key(key));
}

Result<uint64_t> JsonObject::get_u64(std::string_view key) const {
    return json_get_u64(*KTRY(get(key)), quoted_key(key));
}

Result<int64_t> JsonObject::get_i64(std::string_view key) const {
    return json_get_i64(*KTRY(get(key)), quoted_key(key));
}

Result<std::optional<uint64_t>> JsonObject::get_u64_or_null(std::string_view key) const {
    // Unlike get_u64, a missing member is no error: absent and null both give an empty optional.
    const Json* v = find(key);
    if (!v) return std::optional<uint64_t>();
    return json_get_u64_or_null(*v, quoted_key(key));
}

Result<std::optional<int64_t>> JsonObject::get_i64_or_null(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::optional<int64_t>();
    return json_get_i64_or_null(*v, quoted_key(key));
}

Result<std::optional<std::string>> JsonObject::get_string_or_null(std::string_view key) const {
    const Json* v = find(key);
    // Absent and null both give an empty optional; any other value must be a string.
    if (!v || v->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(KTRY(json_get_string(*v, quoted_key(key))));
}

Result<const Json::array_t*> JsonObject::get_array(std::string_view key) const {
    return json_get_array(*KTRY(get(key)), quoted_key(key));
}

Result<JsonObject> JsonObject::get_object(std::string_view key) const {
    // Errors about the nested value name it by its quoted key.
    return of(*KTRY(get(key)), quoted_key(key));
}

}  // namespace korvel_core
