// The window description, its style and size-limit rules.
#include "window/window.hpp"

#include <gtest/gtest.h>

using namespace quenta;

namespace {

// A default Window opens 800 x 600 with no size limits and no position, and is resizable,
// decorated and vsynced.
TEST(Window, DefaultsAndChainedSetters) {
    WindowFields d = Window().fields();
    EXPECT_EQ(d.title, "Quenta UI");
    EXPECT_EQ(d.width, 800);
    EXPECT_EQ(d.height, 600);
    EXPECT_FALSE(d.min_size || d.max_size || d.position);
    EXPECT_TRUE(d.resizable && d.decorations && d.vsync);
    EXPECT_FALSE(d.use_metal || d.frame_loop);

    WindowFields k = Window("Korvel")
                         .size(1000, 700)
                         .min_size(720, 480)
                         .resizable(true)
                         .decorations(true)
                         .fields();
    EXPECT_EQ(k.title, "Korvel");
    EXPECT_EQ(k.width, 1000);
    EXPECT_EQ(k.height, 700);
    EXPECT_EQ(k.min_size, (Size{720, 480}));
    EXPECT_FALSE(k.max_size);
    // Without an explicit position, content_origin falls back to 100,100. The chain below shows a
    // set position of 5,6 taking its place.
    EXPECT_EQ(content_origin(k), (Point{100, 100}));

    WindowFields all = Window("x")
                           .max_size(900, 800)
                           .position(5, 6)
                           .use_metal(true)
                           .vsync(false)
                           .frame_loop(true)
                           .fields();
    EXPECT_EQ(all.max_size, (Size{900, 800}));
    EXPECT_EQ(content_origin(all), (Point{5, 6}));
    EXPECT_TRUE(all.use_metal && all.frame_loop);
    EXPECT_FALSE(all.vsync);
}

// Going by the cases, decorations add 0x8007 and resizable adds 8, independently. 0x800F = 0x8007
// + 8.
TEST(Window, StyleMask) {
    struct Case {
        const char* name;
        bool decorations, resizable;
        uint64_t mask;
    };
    const Case cases[] = {
        {"decorated and resizable", true, true, 0x800F},
        {"decorated, fixed", true, false, 0x8007},
        {"borderless but resizable is the resizable bit alone", false, true, 8},
        {"borderless and fixed", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every field the case does not set keeps its default, so only the two flags vary.
        WindowFields w;
        w.decorations = c.decorations;
        w.resizable = c.resizable;
        EXPECT_EQ(style_mask(w), c.mask);
    }
}

// A single limit passes through alone, equal limits fix the size, and two different limits give no
// limits at all.
TEST(Window, SizeLimits) {
    using S = std::optional<Size>;
    struct Case {
        const char* name;
        S min, max;
        SizeLimits limits;
    };
    // a and b differ in both sides, so the last case is one where each dimension differs.
    const Size a{720, 480}, b{1200, 900};
    const Case cases[] = {
        {"neither", {}, {}, {}},
        {"only a minimum", a, {}, {a, {}}},
        {"only a maximum", {}, b, {{}, b}},
        {"equal limits fix the size", a, a, {a, a}},
        {"different limits apply neither", a, b, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowFields w;
        w.min_size = c.min;
        w.max_size = c.max;
        EXPECT_EQ(size_limits(w), c.limits);
    }
}

}  // namespace
