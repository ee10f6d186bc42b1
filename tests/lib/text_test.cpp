/*
 * Exercises the Unicode text helpers: lower-casing, case folding for comparing names, trimming
 * white space, replacing substrings and finding grapheme boundaries. Each test walks a table of
 * named cases under SCOPED_TRACE, so a failure names its case. Ill-formed input bytes are expected
 * to come out as U+FFFD in both lower-casing and folding.
 */
#include "lib/text.hpp"

#include <gtest/gtest.h>

using namespace korvel_core;

namespace {

TEST(Text, LowerCasesWithTheFullUnicodeMapping) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"ascii", "MiXeD.JPG", "mixed.jpg"},
        {"accented capitals", "ÉCOLE ÄÖÜ Ñ", "école äöü ñ"},
        {"sharp s stays, capital sharp s lowers to it", "ß ẞ", "ß ß"},
        {"greek final sigma at a word's end only", "ΟΔΟΣ ΣΑΣ", "οδος σας"},
        {"dotted capital I gives two code points", "İ", "i\xCC\x87"},
        {"titlecase digraph", "ǅ", "ǆ"},
        {"kelvin sign", "\xE2\x84\xAA", "k"},
        {"cyrillic", "ПРИВЕТ", "привет"},
        {"ill-formed bytes become U+FFFD",
         "A\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_lower_unicode(c.in), c.out);
    }
}

// Equality of two folds is checked rather than fixed outputs, because equal folding is the
// property names rely on; the last line pins one exact fold, with sharp s becoming "ss".
TEST(Text, FoldsCaseSoNamesDifferingOnlyInCaseAreEqual) {
    struct Case {
        const char* name;
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"ascii, either way round", "photo.jpg", "Photo.JPG", true},
        {"ascii, the other way round", "PHOTO.JPG", "photo.jpg", true},
        {"umlaut", "\u00C4rger.txt", "\u00E4rger.TXT", true},
        {"sharp s folds to ss", "stra\u00DFe", "STRASSE", true},
        {"capital sharp s too", "\u1E9E", "ss", true},
        {"final sigma", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", true},
        {"kelvin sign", "\u212A", "k", true},
        {"cyrillic", "\u0424\u041E\u0422\u041E", "\u0444\u043E\u0442\u043E", true},
        {"other letters differ", "photo.jpg", "photo.jpeg", false},
        {"an accent is not case", "e", "\u00E9", false},
        {"ill-formed bytes fold as U+FFFD",
         "A\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fold_case_unicode(c.a) == fold_case_unicode(c.b), c.equal)
            << fold_case_unicode(c.a) << " / " << fold_case_unicode(c.b);
    }
    EXPECT_EQ(fold_case_unicode("Stra\u00DFe.JPG"), "strasse.jpg");
}

// Only leading and trailing white space goes: inner runs stay, and the zero-width space counts as
// no white space, so it survives at the start.
TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"ascii blanks and line breaks", " \t\r\n cat \n", "cat"},
        {"no-break and ideographic spaces",
         "\xC2\xA0"
         "cat\xE3\x80\x80",
         "cat"},
        {"next line and paragraph separator",
         "\xC2\x85"
         "cat\xE2\x80\xA9",
         "cat"},
        {"inner white space kept", "  a  b  ", "a  b"},
        {"zero-width space is not white space",
         "\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},
        {"only white space", "\xE2\x80\x83 \t", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_unicode(c.in), c.out);
    }
}

}  // namespace

// "aa" with "a" → "aa" gives "aaaa", showing the scan resumes after the inserted text instead of
// rescanning it. An empty pattern leaves the input as it is.
TEST(Text, ReplacesEveryOccurrenceOnce) {
    struct Case {
        const char* name;
        std::string in, from, to, out;
    };
    const Case cases[] = {
        {"each occurrence", "/d/.t: cannot write /d/.t", "/d/.t", "/d/a.jpg",
         "/d/a.jpg: cannot write /d/a.jpg"},
        {"what comes in is not replaced again", "aa", "a", "aa", "aaaa"},
        {"nothing to replace", "abc", "x", "y", "abc"},
        {"an empty pattern changes nothing", "abc", "", "y", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(korvel_core::replace_all(c.in, c.from, c.to), c.out) << c.name;
}

TEST(Text, GraphemeBoundariesNeverSplitWhatReadsAsOneCharacter) {
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::size_t> out;
    };
    // The expected offsets use family.size(), so the case needn't spell out the byte count of the
    // joined sequence.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    const Case cases[] = {
        {"empty", "", {0}},
        {"ASCII: every byte", "ab c", {0, 1, 2, 3, 4}},
        {"two-byte letters", "\u00E9\u00E8", {0, 2, 4}},
        {"a letter and its combining accent", "e\u0301x", {0, 3, 4}},
        {"a family joined by zero-width joiners",
         "a" + family + "b",
         {0, 1, 1 + family.size(), 2 + family.size()}},
        {"a flag of two regional indicators", "\U0001F1E9\U0001F1EA!", {0, 8, 9}},
        {"an emoji with its presentation selector", "\u2764\uFE0F.", {0, 6, 7}},
        {"CR LF is one", "a\r\nb", {0, 1, 3, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(korvel_core::grapheme_boundaries(c.in), c.out) << c.name;
}
