/*
 * Checks the plain value and input types. Rect containment and accessors come first, then Color,
 * Size and Font defaults and equality, then FontFamily debug text. After that come modifier flag
 * decoding, fixed key code values and names, mouse button equality and event tags, and finally
 * that an UpdateContext keeps its events through a move. Most tests walk a table of cases whose
 * name string is attached to each failure message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/app.hpp"
#include "types/color.hpp"
#include "types/events.hpp"
#include "types/font.hpp"
#include "types/geometry.hpp"

namespace quenta {
namespace {

// Any comparison with NaN is false, which the cases below use to show that NaN points, rects and
// sizes never test as inside or equal.
constexpr float kNotANumber = std::numeric_limits<float>::quiet_NaN();

// contains is inclusive on all four edges: (40, 60) is x + width, y + height and still inside. A
// zero-size rect therefore holds its own origin. A negative width is not normalised, and such a
// rect holds nothing, not even its origin.
TEST(RectTest, ContainsCountsEveryEdgeAsInside) {
    struct Case {
        const char* name;
        Rect rect;
        Point p;
        bool inside;
    };
    const Rect r(10, 20, 30, 40);
    const Case cases[] = {
        {"top-left corner", r, {10, 20}, true},
        {"bottom-right corner", r, {40, 60}, true},
        {"top-right corner", r, {40, 20}, true},
        {"middle", r, {25, 40}, true},
        {"just left", r, {9.99f, 20}, false},
        {"just right", r, {40.01f, 60}, false},
        {"just below", r, {10, 60.01f}, false},
        {"negative width holds nothing", Rect(10, 20, -30, 40), {0, 30}, false},
        {"negative width holds not even its origin", Rect(10, 20, -30, 40), {10, 20}, false},
        {"NaN point", r, {kNotANumber, 30}, false},
        {"NaN rect", Rect(kNotANumber, 20, 30, 40), {20, 30}, false},
        {"empty rect holds its origin", Rect(5, 5, 0, 0), {5, 5}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rect.contains(c.p), c.inside) << c.name;
    }
}

TEST(RectTest, Accessors) {
    const Rect r(10, 20, 30, 40);
    EXPECT_EQ(r.x(), 10);
    EXPECT_EQ(r.min_y(), 20);
    // The middle is origin plus half the extent (10 + 30/2 = 25), and the maximum is origin plus
    // extent.
    EXPECT_EQ(r.mid_x(), 25);
    EXPECT_EQ(r.mid_y(), 40);
    EXPECT_EQ(r.max_x(), 40);
    EXPECT_EQ(r.max_y(), 60);
    const Rect neg(10, 20, -4, -6);  // kept as given
    EXPECT_EQ(neg.width(), -4);
    // Negative extents are used as they are: max_x is 10 + (−4) = 6 and mid_y is 20 + (−6)/2 = 17.
    EXPECT_EQ(neg.max_x(), 6);
    EXPECT_EQ(neg.mid_y(), 17);
}

TEST(ValueTypesTest, ColorSizeAndFontDefaults) {
    // The three-argument constructor sets alpha to 1. with_alpha replaces only the alpha.
    const Color c(0.2f, 0.4f, 0.6f);
    EXPECT_EQ(c, Color(0.2f, 0.4f, 0.6f, 1.0f));
    EXPECT_EQ(c.with_alpha(0.5f), Color(0.2f, 0.4f, 0.6f, 0.5f));
    EXPECT_EQ(Color(2.0f, -1.0f, 0.5f, 3.0f).r, 2.0f) << "never clamped";

    // Size equality compares its floats directly, so a NaN size is not equal even to an identical
    // one.
    EXPECT_FALSE((Size{kNotANumber, 1} == Size{kNotANumber, 1}));
    EXPECT_EQ((Size{3, 1}), (Size{3, 1}));
    EXPECT_FALSE((Size{3, 1} == Size{1, 3}));

    const Font f(FontFamily::System, 13);
    // The defaults are checked as raw enumerator values.
    EXPECT_EQ(static_cast<int>(f.style), 0);
    EXPECT_EQ(static_cast<int>(f.weight), 3);
    EXPECT_FALSE(f.is_bold());
    EXPECT_TRUE(Font(FontFamily::System, 13, FontStyle::Normal, FontWeight::Bold).is_bold());
    // is_bold answers true for FontWeight::Bold, and false for the raw value 7 cast to a weight.
    EXPECT_FALSE(
        Font(FontFamily::System, 13, FontStyle::Normal, static_cast<FontWeight>(7)).is_bold());
    EXPECT_TRUE(Font(FontFamily::Serif, 13, FontStyle::Italic, FontWeight::Regular).is_italic());

    // Copying a font copies its name.
    Font custom(FontFamily::custom("DejaVu Sans"), 12);
    // The copy keeps its own name string, so changing the original afterwards leaves it alone.
    const Font copy = custom;
    custom.family.name = "changed";
    EXPECT_EQ(copy.family.name, "DejaVu Sans");
}

TEST(ValueTypesTest, FontFamilyDebugText) {
    struct Case {
        FontFamily family;
        const char* text;
    };
    const Case cases[] = {
        {FontFamily::System, "System"},
        {FontFamily::Serif, "Serif"},
        {FontFamily::SansSerif, "SansSerif"},
        {FontFamily::Monospace, "Monospace"},
        {FontFamily::custom("Menlo"), "Custom(\"Menlo\")"},
        {FontFamily::custom("a\"b\\c\nd"), "Custom(\"a\\\"b\\\\c\\nd\")"},
        {FontFamily::custom("Zapf\x01 é"), "Custom(\"Zapf\\u{1} é\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.family.debug_text(), c.text);
    }
    EXPECT_FALSE(FontFamily::custom("A") == FontFamily::custom("B"));
    EXPECT_TRUE(FontFamily::custom("A") == FontFamily::custom("A"));
    EXPECT_FALSE(FontFamily(FontFamily::Serif) == FontFamily(FontFamily::System));
}

// modifiers_from_flags reads exactly four bits of the flags, and any other bit is ignored. All
// bits set therefore gives just the four modifiers, and caps lock, the function key and the low
// device bits give none.
TEST(InputTypesTest, ModifiersFromFlags) {
    struct Case {
        const char* name;
        uint64_t flags;
        Modifiers want;
    };
    const Case cases[] = {
        {"none", 0, {}},
        {"shift and command", 0x130000, {.shift = true, .command = true}},
        {"caps lock alone is ignored", 0x10000, {}},
        {"control", 0x40000, {.control = true}},
        {"option", 0x80000, {.option = true}},
        {"all four", 0x1e0000, {true, true, true, true}},
        {"function key and device bits are ignored", 0x800000 | 0xff, {}},
        {"every bit set", ~uint64_t{0}, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(modifiers_from_flags(c.flags), c.want) << c.name;
    }
    EXPECT_EQ(Modifiers{}, (Modifiers{false, false, false, false}));
}

TEST(InputTypesTest, KeyCodeValuesAreFixed) {
    // KeyCode must stay one byte, and each key keeps the fixed number listed here.
    static_assert(sizeof(KeyCode) == 1);
    struct Case {
        KeyCode key;
        int value;
        const char* name;
    };
    const Case cases[] = {
        {KeyCode::A, 0, "A"},
        {KeyCode::M, 12, "M"},
        {KeyCode::Z, 25, "Z"},
        {KeyCode::F1, 36, "F1"},
        {KeyCode::F12, 47, "F12"},
        {KeyCode::Escape, 48, "Escape"},
        {KeyCode::Tab, 49, "Tab"},
        {KeyCode::Space, 51, "Space"},
        {KeyCode::Return, 52, "Return"},
        {KeyCode::Backspace, 53, "Backspace"},
        {KeyCode::Delete, 54, "Delete"},
        {KeyCode::Up, 55, "Up"},
        {KeyCode::Down, 56, "Down"},
        {KeyCode::Left, 57, "Left"},
        {KeyCode::Right, 58, "Right"},
        {KeyCode::Grave, 66, "Grave"},
        {KeyCode::Home, 74, "Home"},
        {KeyCode::End, 75, "End"},
        {KeyCode::PageUp, 76, "PageUp"},
        {KeyCode::PageDown, 77, "PageDown"},
        {KeyCode::Unknown, 80, "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.key), c.value) << c.name;
        EXPECT_STREQ(key_code_name(c.key), c.name);
    }
    // A value outside the listed keys still gets a name, the same "Unknown" as KeyCode::Unknown.
    EXPECT_STREQ(key_code_name(static_cast<KeyCode>(200)), "Unknown");
}

TEST(InputTypesTest, MouseButtonsAndEventTags) {
    // A button is a kind plus a value. Named buttons compare by kind alone, while two Other
    // buttons also compare their values.
    EXPECT_EQ(MouseButton(MouseButton::Left).kind, 0);
    EXPECT_EQ(MouseButton(MouseButton::Right).kind, 1);
    EXPECT_FALSE(MouseButton(MouseButton::Left) == MouseButton(MouseButton::Right));
    EXPECT_TRUE(MouseButton(MouseButton::Left, 7) == MouseButton(MouseButton::Left))
        << "the value half is no part of a named button";
    EXPECT_FALSE(MouseButton(MouseButton::Other, 8) == MouseButton(MouseButton::Other, 9));

    struct Case {
        Event event;
        int tag;
    };
    const Case cases[] = {
        {Event::MouseMove{1, 2}, 0},        {Event::MouseDown{1, 2, MouseButton::Right, 1}, 3},
        {Event::MouseDrag{1, 2, 3, 4}, 8},  {Event::MouseUp{1, 2}, 9},
        {Event::Scroll{0, -40, 5, 6}, 10},  {Event::KeyDown{KeyCode::A, {}}, 11},
        {Event::KeyUp{KeyCode::B, {}}, 12}, {Event::Text{"hello"}, 14},
    };
    for (const Case& c : cases) {
        // Tags are fixed numbers per event kind, not positions in this list.
        EXPECT_EQ(c.event.tag(), c.tag);
    }
}

TEST(InputTypesTest, UpdateContextOwnsItsEvents) {
    // Under the address sanitizer a leaked or doubly freed text shows here.
    auto ctx = std::make_unique<UpdateContext>();
    // The text is 1000 characters, long enough to live on the heap rather than inside the string
    // object.
    ctx->events.emplace_back(Event::Text{std::string(1000, 'x')});
    ctx->events.emplace_back(Event::MouseUp{3, 4});
    UpdateContext moved = std::move(*ctx);
    // The moved-from context is destroyed before its former events are read, so they must belong
    // to moved alone.
    ctx.reset();
    ASSERT_EQ(moved.events.size(), 2u);
    EXPECT_EQ(std::get<Event::Text>(moved.events[0].value).text.size(), 1000u);
}

}  // namespace
}  // namespace quenta
