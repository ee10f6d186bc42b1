/*
 * Tests the JSON layer. They check that parse_json refuses duplicate members, nesting past 128
 * levels, bad UTF-8 and anything after the first value, and which number class it assigns to each
 * number. They also cover JsonObject's typed getters with their error texts, and write_json's
 * compact output, which is parsed back to confirm that content and member order survive.
 */
#include "lib/json.hpp"

#include <gtest/gtest.h>

using namespace korvel_core;

namespace {

// Reduces a result to its error message, or a fixed marker on success, so a wrong success shows as
// a string mismatch instead of a crash.
template <class T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? "<no error>" : r.error().message();
}

// Builds depth nested empty arrays; for example, 3 gives "[[[]]]".
std::string nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Json, StrictReaderAcceptsAndRefuses) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string error_part;  // a piece of the error text when refused
    };
    // Byte positions in the UTF-8 cases count from zero: in "[\"ok\xC3(\"]" the byte \xC3 follows
    // [, the quote, o and k, so it is at index 4.
    const Case cases[] = {
        {"object with white space around", " {\"a\": [1, 2]} \r\n\t", true, ""},
        {"scalar at top level", "17", true, ""},
        {"duplicate member at top level", R"({"a":1,"a":2})", false, "duplicate member \"a\""},
        {"duplicate member deep inside", R"({"x":[{"b":1},{"c":{"d":1,"d":1}}]})", false,
         "duplicate member \"d\""},
        {"same name in sibling objects is fine", R"([{"a":1},{"a":2}])", true, ""},
        {"same name at two levels is fine", R"({"a":{"a":1}})", true, ""},
        {"128 levels", nested(128), true, ""},
        {"129 levels", nested(129), false, "nesting deeper than 128"},
        {"second value after the first", R"({"a":1} {"b":2})", false, "parse error"},
        {"trailing garbage", "[1]x", false, "parse error"},
        {"empty input", "", false, "unexpected end of input"},
        {"invalid UTF-8 inside a string", "[\"ok\xC3(\"]", false, "invalid UTF-8 at byte 4"},
        {"invalid UTF-8 outside strings", "[1]\xFF", false, "invalid UTF-8 at byte 3"},
        {"lone surrogate escape", R"(["\ud800"])", false, "surrogate"},
        {"raw control character in a string", "[\"a\nb\"]", false, "parse error"},
        {"comments are not JSON", "[1 /* x */]", false, "parse error"},
        {"trailing comma", "[1,]", false, "parse error"},
        {"NaN is not JSON", "[NaN]", false, "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_json(c.text);
        EXPECT_EQ(r.ok(), c.ok);
        // The message is checked only when both sides expect refusal, so an unexpected result
        // fails once, on the line above.
        if (!r.ok() && !c.ok) {
            EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
                << r.error().message();
        }
    }
}

TEST(Json, NumbersKeepTheirExactClass) {
    struct Case {
        const char* text;
        JsonKind kind;
        std::optional<uint64_t> u64;
        std::optional<int64_t> i64;
    };
    // An integer with no fraction or exponent is Unsigned if it fits uint64_t and Negative if it
    // fits int64_t; anything else is Float, including -0 and 18446744073709551616, which is one
    // past UINT64_MAX. The optional columns say which getters accept the value:
    // 9223372036854775807 fits both, while 9223372036854775808 fits only u64.
    const Case cases[] = {
        {"0", JsonKind::Unsigned, 0, 0},
        {"18446744073709551615", JsonKind::Unsigned, UINT64_MAX, std::nullopt},
        {"9223372036854775807", JsonKind::Unsigned, INT64_MAX, INT64_MAX},
        {"9223372036854775808", JsonKind::Unsigned, 9223372036854775808ull, std::nullopt},
        {"-1", JsonKind::Negative, std::nullopt, -1},
        {"-9223372036854775808", JsonKind::Negative, std::nullopt, INT64_MIN},
        {"-0", JsonKind::Float, std::nullopt, std::nullopt},
        {"1.5", JsonKind::Float, std::nullopt, std::nullopt},
        {"1.0", JsonKind::Float, std::nullopt, std::nullopt},
        {"1e3", JsonKind::Float, std::nullopt, std::nullopt},
        {"18446744073709551616", JsonKind::Float, std::nullopt, std::nullopt},
        {"-9223372036854775809", JsonKind::Float, std::nullopt, std::nullopt},
        {"\"5\"", JsonKind::String, std::nullopt, std::nullopt},
        {"true", JsonKind::Bool, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = parse_json(c.text);
        ASSERT_TRUE(doc.ok()) << doc.error().message();
        EXPECT_EQ(json_kind(*doc), c.kind);
        auto u = json_get_u64(*doc, "n");
        EXPECT_EQ(u.ok(), c.u64.has_value());
        if (u.ok() && c.u64) {
            EXPECT_EQ(*u, *c.u64);
        }
        auto i = json_get_i64(*doc, "n");
        EXPECT_EQ(i.ok(), c.i64.has_value());
        if (i.ok() && c.i64) {
            EXPECT_EQ(*i, *c.i64);
        }
    }
}

TEST(Json, ObjectReaderChecksMembers) {
    auto doc = parse_json(
        R"({"s":"text","n":7,"neg":-2,"f":1.5,"z":null,"b":true,"a":[1],"o":{"k":"v"}})");
    ASSERT_TRUE(doc.ok());
    // "reply" is the name that JsonObject::of puts in its own error, as the last error case shows.
    auto obj = JsonObject::of(*doc, "reply");
    ASSERT_TRUE(obj.ok());

    EXPECT_EQ(*obj->get_string("s"), "text");
    EXPECT_EQ(*obj->get_u64("n"), 7u);
    EXPECT_EQ(*obj->get_i64("neg"), -2);
    EXPECT_EQ(*obj->get_bool("b"), true);
    EXPECT_EQ((*obj->get_array("a"))->size(), 1u);
    EXPECT_EQ(*obj->get_object("o")->get_string("k"), "v");
    // The _or_null getters give an empty optional for both a null member and an absent one, but
    // they still refuse a wrong type, as the float case below shows.
    EXPECT_EQ(*obj->get_u64_or_null("z"), std::nullopt);
    EXPECT_EQ(*obj->get_u64_or_null("absent"), std::nullopt);
    EXPECT_EQ(*obj->get_i64_or_null("neg"), -2);
    EXPECT_EQ(*obj->get_string_or_null("z"), std::nullopt);
    EXPECT_EQ(obj->find("absent"), nullptr);

    struct Case {
        const char* name;
        std::string got;
        const char* message;
    };
    const Case errors[] = {
        {"missing member", error_of(obj->get_string("absent")), "missing \"absent\""},
        {"string for a number", error_of(obj->get_u64("s")),
         "\"s\": expected an unsigned integer, found a string"},
        {"negative for unsigned", error_of(obj->get_u64("neg")),
         "\"neg\": expected an unsigned integer, found a negative integer"},
        {"float for an integer", error_of(obj->get_i64_or_null("f")),
         "\"f\": expected an integer, found a number with a fraction or exponent"},
        {"null is not a string", error_of(obj->get_string("z")),
         "\"z\": expected a string, found null"},
        {"array is not an object", error_of(obj->get_object("a")),
         "\"a\": expected an object, found an array"},
        {"object is not an array", error_of(JsonObject::of(*doc, "reply")->get_array("o")),
         "\"o\": expected an array, found an object"},
        {"top level not an object", error_of(JsonObject::of(Json::array(), "reply")),
         "reply: expected an object, found an array"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.message);
    }
}

TEST(Json, WriterIsCompactKeepsOrderAndEscapesOnlyWhatJsonNeeds) {
    Json req;
    req["op"] = "push";
    req["serial"] = "R5\"8\\";
    req["local"] = "/tmp/é\n\x01\x7f";
    req["is_dir"] = true;
    req["max_bytes"] = UINT64_MAX;
    auto out = write_json(req);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out,
              "{\"op\":\"push\",\"serial\":\"R5\\\"8\\\\\",\"local\":\"/tmp/é\\n\\u0001\x7f\","
              "\"is_dir\":true,\"max_bytes\":18446744073709551615}");

    // What the writer writes, the reader reads back in the same order.
    auto back = parse_json(*out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, req);
    // Equality alone does not prove member order, so the first key is checked too.
    EXPECT_EQ(back->begin().key(), "op");

    Json bad;
    // A string that is not valid UTF-8 makes write_json fail.
    bad["path"] = "\xFF";
    EXPECT_FALSE(write_json(bad).ok());
}

}  // namespace
