/*
 * Tests the UTF-8 checks and the lossy decoder. valid_utf8_prefix gives the byte length of the
 * longest well-formed start, and is_valid_utf8 must agree with it covering the whole input.
 * decode_utf8_lossy replaces each maximal ill-formed subpart with one U+FFFD.
 */
#include "lib/utf8.hpp"

#include <gtest/gtest.h>

using namespace korvel_core;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A truncated sequence is one subpart, so "ok" plus three bytes of a four-byte character gives
// prefix 2 and one R. Bytes that can never continue, like overlong or surrogate forms, give one R
// each.
TEST(Utf8, ValidatesAndDecodesLossilyByMaximalSubpart) {
    struct Case {
        const char* name;
        std::string in;
        size_t valid_prefix;
        std::string lossy;
    };
    const Case cases[] = {
        {"empty", "", 0, ""},
        {"ascii with NUL", std::string("a\0b", 3), 3, std::string("a\0b", 3)},
        {"two, three and four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
        {"stray continuation byte",
         "a\x80"
         "b",
         1, "a" + R + "b"},
        {"overlong two-byte NUL gives two", "\xC0\x80", 0, R + R},
        {"overlong three-byte gives three", "\xE0\x80\x80", 0, R + R + R},
        {"surrogate gives three", "\xED\xA0\x80", 0, R + R + R},
        {"above U+10FFFF gives four", "\xF4\x90\x80\x80", 0, R + R + R + R},
        {"lead byte F5 and FF", "\xF5\xFF", 0, R + R},
        {"truncated at the end gives one", "ok\xF0\x9F\x98", 2, "ok" + R},
        {"truncated before ASCII keeps the ASCII",
         "\xE2\x82"
         "A",
         0, R + "A"},
        {"truncated before a new lead keeps the new character", "\xE2\xC3\xA9", 0, R + "\xC3\xA9"},
        // The example the Unicode standard gives for this practice.
        {"mixed example of the standard", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", 1,
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_utf8_prefix(c.in), c.valid_prefix);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid_prefix == c.in.size());
        EXPECT_EQ(decode_utf8_lossy(c.in), c.lossy);
        // Whatever the input, the lossy output must itself be valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.in)));
    }
}

}  // namespace
