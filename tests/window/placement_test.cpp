// Where a new window goes: the size and origin the description asks for, in
// pixels, made to fit the screen.
#include "window/placement.hpp"

#include <gtest/gtest.h>

using namespace quenta;

namespace {

// Each case gives a size and origin in points with y counted from the screen bottom, a scale in
// pixels per point, and the screen in pixels. The expected PixelRect is x, y, width, height in
// pixels with y counted from the top. First case: 1024 - (100 + 700) = 224.
TEST(Placement, TheWindowFitsTheScreenAtEveryScale) {
    struct Case {
        const char* name;
        Size size;
        Point origin;  // bottom-left origin, points
        int scale;
        PixelSize screen;
        PixelRect placed;
    };
    // At scale 2 every value doubles: x = 200, y = 1800 - (100 + 700) * 2 = 200. In the odd-pixel
    // case, 1365 x 767 holds 682 x 383 whole points, so the size becomes 1364 x 766 and x becomes
    // 1365 - 1364 = 1.
    const Case cases[] = {
        {"room enough: as asked, y counted from the bottom",
         {1000, 700},
         {100, 100},
         1,
         {1280, 1024},
         {100, 224, 1000, 700}},
        {"room enough at twice the pixels",
         {1000, 700},
         {100, 100},
         2,
         {2400, 1800},
         {200, 200, 2000, 1400}},
        {"Xft.dpi 144 on 1920 x 1080: no taller or wider than the screen, top left on it",
         {1000, 700},
         {100, 100},
         2,
         {1920, 1080},
         {0, 0, 1920, 1080}},
        {"a size that fits moved up just onto the screen",
         {1000, 700},
         {100, 100},
         1,
         {1280, 768},
         {100, 0, 1000, 700}},
        {"a size that fits moved left just onto the screen",
         {1000, 700},
         {500, 100},
         1,
         {1280, 1024},
         {280, 224, 1000, 700}},
        {"an origin below and left of the screen",
         {400, 300},
         {-50, -80},
         1,
         {1280, 1024},
         {0, 724, 400, 300}},
        {"whole points on a screen of odd pixels",
         {1000, 700},
         {100, 100},
         2,
         {1365, 767},
         {1, 0, 1364, 766}},
        {"three pixels a point", {1000, 700}, {100, 100}, 3, {3840, 2160}, {300, 0, 3000, 2100}},
    };
    // Beyond the exact rectangle, every case must also lie wholly on the screen, which the four
    // bound checks below assert.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelRect r = place_window(c.size, c.origin, c.scale, c.screen);
        EXPECT_EQ(r, c.placed) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        EXPECT_GE(r.x, 0);
        EXPECT_GE(r.y, 0);
        EXPECT_LE(r.x + r.width, c.screen.width);
        EXPECT_LE(r.y + r.height, c.screen.height);
    }
}

// fit_min_size scales the minimum to pixels, then cuts each side to the whole points the screen
// holds. 1280 pixels at scale 2 hold 640 points, giving 1280. 901 pixels hold 450 points, giving
// 900.
TEST(Placement, TheMinimumSizeStaysWhereTheScreenHoldsIt) {
    struct Case {
        const char* name;
        Size min;
        int scale;
        PixelSize screen;
        PixelSize fitted;
    };
    const Case cases[] = {
        {"held by the screen", {720, 480}, 2, {1920, 1080}, {1440, 960}},
        {"wider than the screen", {720, 480}, 2, {1280, 1024}, {1280, 960}},
        {"taller than the screen, in whole points", {720, 480}, 2, {1920, 901}, {1440, 900}},
        {"one pixel a point", {720, 480}, 1, {800, 600}, {720, 480}},
    };
    for (const Case& c : cases) {
        // The case name goes into the failure message here because this loop has no SCOPED_TRACE.
        const PixelSize m = fit_min_size(c.min, c.scale, c.screen);
        EXPECT_EQ(m, c.fitted) << c.name << ": " << m.width << "x" << m.height;
    }
}

}  // namespace
