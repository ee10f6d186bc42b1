// The drawn icon, sampled pixel by pixel.
#include "platform/cairo/icon.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace quenta;

namespace {

struct Px {
    int a, r, g, b;  // straight (not premultiplied) 0..255
};

// The pixel at (x, y) measured from the bottom left, as the geometry is
// written.
Px pixel(const std::vector<unsigned long>& icon, double x, double y) {
    int col = static_cast<int>(x);
    int row = kIconSize - 1 - static_cast<int>(y);
    unsigned long p = icon[2 + static_cast<size_t>(row * kIconSize + col)];
    return {static_cast<int>((p >> 24) & 0xFF), static_cast<int>((p >> 16) & 0xFF),
            static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
}

int channel(double v) {
    return static_cast<int>(std::lround(v * 255));
}

void expect_color(Px p, double r, double g, double b, int tolerance = 1) {
    EXPECT_EQ(p.a, 255);
    EXPECT_NEAR(p.r, channel(r), tolerance);
    EXPECT_NEAR(p.g, channel(g), tolerance);
    EXPECT_NEAR(p.b, channel(b), tolerance);
}

TEST(Icon, ColoursAndGeometry) {
    IconImage image = draw_quenta_icon();
    ASSERT_TRUE(image);
    auto icon = net_wm_icon_data(image.get());
    ASSERT_EQ(icon.size(), 2u + kIconSize * kIconSize);
    EXPECT_EQ(icon[0], 256u);
    EXPECT_EQ(icon[1], 256u);

    struct Case {
        const char* name;
        double x, y;
        double r, g, b;
    };
    // C at half alpha over B: 0.5 * 0.078 + 0.5 * 0.94 and so on.
    const double cr = 0.5 * 0.078 + 0.5 * 0.94, cb = 0.5 * 0.133 + 0.5 * 0.98;
    const Case cases[] = {
        {"A at the centre (the spine)", 128, 128, 0.078, 0.078, 0.133},
        {"A outside the pages", 10, 128, 0.078, 0.078, 0.133},
        {"B on the left page", 80, 70, 0.94, 0.94, 0.98},
        {"B on the right page", 180, 180, 0.94, 0.94, 0.98},
        {"C over B in a left bar", 70, 92, cr, cr, cb},
        {"C over B in a right bar", 180, 138, cr, cr, cb},
        {"short top bar ends early: B beyond it", 100, 161, 0.94, 0.94, 0.98},
        {"short top bar: C at its start", 60, 161, cr, cr, cb},
        {"gap between bars is B", 70, 104, 0.94, 0.94, 0.98},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_color(pixel(icon, c.x, c.y), c.r, c.g, c.b);
    }
    EXPECT_EQ(pixel(icon, 0, 0).a, 0);
    EXPECT_EQ(pixel(icon, 255, 255).a, 0);
    EXPECT_EQ(pixel(icon, 2, 2).a, 0);
}

TEST(Icon, PropertyColoursAreNotPremultiplied) {
    IconImage image = draw_quenta_icon();
    ASSERT_TRUE(image);
    auto icon = net_wm_icon_data(image.get());
    // The antialiased rim of a rounded corner is colour A at partial alpha:
    // unpremultiplied it stays A, premultiplied it would darken towards 0.
    int partial = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) {
            Px p = pixel(icon, x, y);
            if (p.a == 0 || p.a == 255) continue;
            ++partial;
            if (p.a < 64) continue;  // too few levels to recover the colour exactly
            EXPECT_NEAR(p.r, channel(0.078), 3) << x << "," << y << " alpha " << p.a;
            EXPECT_NEAR(p.b, channel(0.133), 3) << x << "," << y << " alpha " << p.a;
        }
    }
    EXPECT_GT(partial, 10);
}

}  // namespace
