// Shortening texts to their room: where they are cut and what is kept.
#include "src/app/elide.hpp"

#include <gtest/gtest.h>

#include "testing/quenta/recording_draw_context.hpp"

using namespace korvel;

namespace {

// Ten points for every code point, "…" included: a measure that knows
// nothing of clusters, so a cut inside one would show.
float ten_a_code_point(std::string_view text) {
    // A byte counts only when it is not a UTF-8 continuation byte (10xxxxxx), so each code point
    // costs 10: "é" as C3 A9 is 10, and "…" in three bytes is also 10.
    float n = 0;
    for (unsigned char b : text) n += (b & 0xC0) != 0x80 ? 10.0f : 0.0f;
    return n;
}

// Four people joined by three zero-width joiners: seven code points measured as 70, yet one
// cluster.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

enum class Where { End, Middle };

TEST(Elide, CutsBetweenClustersAndKeepsTheEndsAsked) {
    struct Case {
        const char* name;
        Where where;
        std::string text;
        float room;
        std::string shown;
    };
    // Worked cuts: "Pixel 7 Pro" in 60 leaves 50 before the ellipsis, so "Pixel"; "Hi " plus the
    // family plus "…" is 30+70+10=110; the accented e is two code points, so Caf plus é plus "…"
    // is 60 and over 55; the flag is 20, which with "…" passes 25; the middle cases with 60 keep
    // five characters, three at the start and two at the end.
    const Case cases[] = {
        {"a text that fits stays whole", Where::End, "Pixel 7", 70, "Pixel 7"},
        {"the longest start that fits, then the ellipsis", Where::End, "Pixel 7 Pro", 60,
         "Pixel\u2026"},
        {"blanks before the ellipsis go", Where::End, "ab  cd", 40, "ab\u2026"},
        {"the ellipsis alone when no character fits before it", Where::End, "Pixel", 15, "\u2026"},
        {"nothing when not even the ellipsis fits", Where::End, "Pixel", 9, ""},
        {"a family emoji is kept whole or left out", Where::End, "Hi " + kFamily + " there", 60,
         "Hi\u2026"},
        {"a family emoji that fits is kept whole", Where::End, "Hi " + kFamily + " there", 110,
         "Hi " + kFamily + "\u2026"},
        {"an accent stays with its letter", Where::End, "Cafe\u0301 au lait", 55, "Caf\u2026"},
        {"a flag is one character", Where::End, "\U0001F1E9\U0001F1EA Berlin", 25, "\u2026"},
        {"ill-formed bytes are cut as the replacement character", Where::End,
         "ab\xFF"
         "cd",
         40, "ab\uFFFD\u2026"},
        {"ill-formed bytes that fit are shown replaced", Where::End, "a\xFF", 20, "a\uFFFD"},
        {"middle: a text that fits stays whole", Where::Middle, "abcdef", 60, "abcdef"},
        {"middle: the start keeps the odd character", Where::Middle, "abcdefghij", 60,
         "abc\u2026ij"},
        {"middle: an even split", Where::Middle, "abcdefghij", 50, "ab\u2026ij"},
        {"middle: blanks beside the ellipsis go", Where::Middle, "a bcd e", 40, "a\u2026e"},
        {"middle: both ends of a long line", Where::Middle,
         "Couldn't download IMG_0001.jpg: the phone was disconnected", 540,
         "Couldn't download IMG_0001.\u2026the phone was disconnected"},
        {"middle: a family emoji is never split", Where::Middle, "a" + kFamily + "bcd" + kFamily,
         60, "a\u2026"},
        {"middle: the ellipsis alone", Where::Middle, "abcdef", 15, "\u2026"},
        {"middle: nothing when not even the ellipsis fits", Where::Middle, "abcdef", 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = c.where == Where::End
                                      ? elide_end(c.text, c.room, ten_a_code_point)
                                      : elide_middle(c.text, c.room, ten_a_code_point);
        EXPECT_EQ(shown, c.shown);
        // The measured width of whatever is shown never passes the room, the empty result included
        // at 0.
        EXPECT_LE(ten_a_code_point(shown), c.room);
    }
}

// The icon with its space is 20: at 60 it leaves 40, "Pix" plus "…"; at 30 only "…" fits after it;
// at 25 the icon keeps its 10 without the space.
TEST(Elide, AnIconBeforeANameStaysWhenTheNameHasToGo) {
    const std::string icon = "\U0001F4F1 ";
    struct Case {
        const char* name;
        float room;
        std::string shown;
    };
    const Case cases[] = {
        {"room for all", 100, icon + "Pixel 7"},
        {"the name shortened after the icon", 60, icon + "Pix\u2026"},
        {"the icon and the ellipsis", 30, icon + "\u2026"},
        {"the icon alone", 25, "\U0001F4F1"},
        {"nothing", 5, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(elide_end_after(icon, "Pixel 7", c.room, ten_a_code_point), c.shown) << c.name;
}

// At size 20 a character is 11 wide: "abc…" is 44 and fits 45, while "abcd…" would be 55; at size
// 10 "abcdef" is 33 and stays whole.
TEST(Elide, MeasuresWithTheDrawingContextsFont) {
    // The recording context makes a character 0.55 of the font's size wide.
    korvel_testing::RecordingDrawContext dc;
    const quenta::Font font(quenta::FontFamily::System, 20);
    EXPECT_EQ(elide_end("abcdef", 45, width_in(dc, font)), "abc\u2026");
    EXPECT_EQ(elide_end("abcdef", 45, width_in(dc, quenta::Font(quenta::FontFamily::System, 10))),
              "abcdef");
}

}  // namespace
