/*
 * Checks the drawing operations a draw context builds from its primitive calls. Each test runs one
 * operation on a RecordingDrawContext and compares the calls it recorded. A shadow becomes five
 * translucent black rounded rectangles, a radial gradient becomes twelve concentric discs, and
 * water becomes one flat fill. The last two tests check the out-of-bounds warning text from
 * out_of_bounds_line, and that warn_if_out_of_bounds writes it to standard error without recording
 * a call. Every test makes its own context, so no state carries between them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "render/renderer.hpp"
#include "testing/quenta/recording_draw_context.hpp"

namespace quenta {
namespace {

using korvel_testing::DrawCall;
using korvel_testing::RecordingDrawContext;

// Compares within 1e-4 rather than exactly, because layer and disc geometry comes out of float
// arithmetic.
void expect_rect_near(Rect got, Rect want, const char* what) {
    EXPECT_NEAR(got.x(), want.x(), 1e-4) << what;
    EXPECT_NEAR(got.y(), want.y(), 1e-4) << what;
    EXPECT_NEAR(got.width(), want.width(), 1e-4) << what;
    EXPECT_NEAR(got.height(), want.height(), 1e-4) << what;
}

// With elevation 10, each layer grows by 3 more on every side than the one before (0.3 ×
// elevation) and is shifted 6 down (0.6 × elevation). Layer 0 is therefore (100−3, 100−3+6, 200+6,
// 80+6) = (97, 103, 206, 86), and its radius is 8+3 = 11.
TEST(ShadowTest, FiveBlackLayersGrowingOutwardsAndDown) {
    RecordingDrawContext dc;
    dc.fill_rounded_rect_shadow(Rect(100, 100, 200, 80), 8, 10);
    const auto layers = dc.calls_of("fill_rounded_rect");
    ASSERT_EQ(layers.size(), 5u);
    // The recorded list holds only the five layers, so the shadow operation never paints the card
    // it belongs to.
    ASSERT_EQ(dc.calls.size(), 5u) << "the card itself is not drawn";
    // Five layers of this alpha stacked together cover 1 − (1 − alpha)^5 = 1 − 0.78 = 0.22 of what
    // lies beneath.
    const float alpha = 1.0f - std::pow(0.78f, 0.2f);
    const Rect rects[] = {Rect(97, 103, 206, 86), Rect(94, 100, 212, 92), Rect(91, 97, 218, 98),
                          Rect(88, 94, 224, 104), Rect(85, 91, 230, 110)};
    for (int k = 0; k < 5; ++k) {
        expect_rect_near(layers[k].rect, rects[k], "layer rect");
        EXPECT_NEAR(layers[k].radius, 11.0f + 3.0f * k, 1e-4);
        EXPECT_EQ(layers[k].color.r, 0.0f);
        EXPECT_EQ(layers[k].color.g, 0.0f);
        EXPECT_EQ(layers[k].color.b, 0.0f);
        EXPECT_NEAR(layers[k].color.a, alpha, 1e-6);
    }
}

TEST(ShadowTest, LayerOpacityFollowsElevation) {
    struct Case {
        const char* name;
        float elevation;
        size_t layers;
        float first_growth;
        float offset;
        float alpha;
    };
    const Case cases[] = {
        {"zero elevation casts nothing", 0, 0, 0, 0, 0},
        {"negative elevation casts nothing", -3, 0, 0, 0, 0},
        {"NaN elevation casts nothing", NAN, 0, 0, 0, 0},
        {"elevation 4", 4, 5, 1.2f, 2.4f, 0.0605f},
        {"elevation 17.5 reaches the floor", 17.5f, 5, 5.25f, 10.5f, 0.0343f},
        {"elevation 40 stays at the floor", 40, 5, 12, 24, 0.0343f},
    };
    for (const Case& c : cases) {
        RecordingDrawContext dc;
        dc.fill_rounded_rect_shadow(Rect(0, 0, 10, 10), 2, c.elevation);
        const auto layers = dc.calls_of("fill_rounded_rect");
        ASSERT_EQ(layers.size(), c.layers) << c.name;
        if (layers.empty()) continue;
        // The card starts at the origin, so layer 0's x is simply minus the growth and its y is
        // minus the growth plus the offset.
        EXPECT_NEAR(layers[0].rect.x(), -c.first_growth, 1e-4) << c.name;
        EXPECT_NEAR(layers[0].rect.y(), -c.first_growth + c.offset, 1e-4) << c.name;
        // The alphas in the table are rounded to four places, so the tolerance is looser than
        // elsewhere.
        EXPECT_NEAR(layers[0].color.a, c.alpha, 5e-5) << c.name;
    }
}

// Disc i has radius 120 − 10i, a step of radius/12. Its colour is outer + (inner − outer) × i/12,
// so the innermost disc stops one step short of the inner colour. For example, red on the last
// disc is 0 + 1 × 11/12.
TEST(GradientTest, TwelveDiscsFromOuterInwards) {
    RecordingDrawContext dc;
    const Color inner(1, 1, 1, 1);
    const Color outer(0, 0.5f, 0, 0);
    dc.fill_radial_gradient(Point{50, 60}, 120, inner, outer);
    const auto discs = dc.calls_of("fill_circle");
    ASSERT_EQ(discs.size(), 12u);
    for (size_t i = 0; i < discs.size(); ++i) {
        EXPECT_EQ(discs[i].from, (Point{50, 60}));
        EXPECT_NEAR(discs[i].radius, 120.0f - 10.0f * i, 1e-4) << "disc " << i;
    }
    EXPECT_EQ(discs.front().color, outer) << "the outermost disc is exactly the outer colour";
    const Color last = discs.back().color;
    EXPECT_NEAR(last.r, 1.0f - 1.0f / 12, 1e-6);
    EXPECT_NEAR(last.g, 1.0f - 0.5f / 12, 1e-6);
    EXPECT_NEAR(last.a, 1.0f - 1.0f / 12, 1e-6);
}

// The time and ripples passed in leave no trace. The only call is one fill_rect of the given rect
// in a fixed deep-blue colour.
TEST(WaterTest, ProvidedWaterIsOneFlatFill) {
    RecordingDrawContext dc;
    const Ripple ripples[] = {{1, 2, 0.1f, 1}, {3, 4, 0.5f, 2}};
    dc.draw_water(Rect(1, 2, 3, 4), 12.5f, ripples);
    ASSERT_EQ(dc.calls.size(), 1u);
    EXPECT_EQ(dc.calls[0].op, "fill_rect");
    EXPECT_EQ(dc.calls[0].rect, Rect(1, 2, 3, 4));
    EXPECT_EQ(dc.calls[0].color, Color(0.04f, 0.18f, 0.32f, 1));
}

// A rect counts as out only when it lies wholly outside the bounds. Touching an edge or
// overlapping part of the bounds is not out, and NaN coordinates fail every comparison, so they
// are never out. Printed numbers are rounded half to even: −20.5 → −20, 29.5 → 30, 1000.5 → 1000,
// 3.5 → 4 and 0.5 → 0.
TEST(OutOfBoundsTest, WarningLine) {
    struct Case {
        const char* name;
        Rect rect;
        const char* line;  // nullptr: no warning
    };
    const Rect bounds(0, 0, 800, 600);
    const Case cases[] = {
        {"right edge touches the left bound", Rect(-20, 10, 20, 5), nullptr},
        {"just left of the bounds", Rect(-20.5f, 10, 20, 5),
         "[DrawContext] fill_rect is out of bounds: rect=(-20,10,20×5) bounds=(0,0,800×600)\n"},
        {"partly inside", Rect(790, 590, 100, 100), nullptr},
        {"right of the bounds", Rect(801, 0, 1, 1),
         "[DrawContext] fill_rect is out of bounds: rect=(801,0,1×1) bounds=(0,0,800×600)\n"},
        {"left edge touches the right bound", Rect(800, 0, 1, 1), nullptr},
        {"above", Rect(10, -30, 5, 29.5f),
         "[DrawContext] fill_rect is out of bounds: rect=(10,-30,5×30) bounds=(0,0,800×600)\n"},
        {"below", Rect(10, 600.5f, 5, 5),
         "[DrawContext] fill_rect is out of bounds: rect=(10,600,5×5) bounds=(0,0,800×600)\n"},
        {"halves round to even", Rect(1000.5f, 2.5f, 3.5f, 0.5f),
         "[DrawContext] fill_rect is out of bounds: rect=(1000,2,4×0) bounds=(0,0,800×600)\n"},
        {"NaN is never out", Rect(NAN, NAN, 1, 1), nullptr},
    };
    for (const Case& c : cases) {
        const auto line = out_of_bounds_line(c.rect, bounds, "fill_rect");
        if (c.line == nullptr) {
            // The text after << is built only when the expectation fails, which is exactly when
            // line holds a value, so dereferencing it there is sound.
            EXPECT_FALSE(line.has_value()) << c.name << ": " << *line;
        } else {
            ASSERT_TRUE(line.has_value()) << c.name;
            EXPECT_EQ(*line, c.line) << c.name;
        }
    }
}

TEST(OutOfBoundsTest, WarningGoesToStandardErrorEveryTime) {
    RecordingDrawContext dc(Rect(0, 0, 800, 600));
    testing::internal::CaptureStderr();
    // This rect's right edge touches the left bound, so it prints nothing. Only the next two calls
    // write lines.
    dc.warn_if_out_of_bounds(Rect(-20, 10, 20, 5), "fill_circle");
    dc.warn_if_out_of_bounds(Rect(-25, -5, 0, 0), "fill_circle");
    // An identical warning is printed again, not suppressed, so the captured text is the same line
    // twice.
    dc.warn_if_out_of_bounds(Rect(-25, -5, 0, 0), "fill_circle");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "[DrawContext] fill_circle is out of bounds: rect=(-25,-5,0×0) bounds=(0,0,800×600)\n";
    EXPECT_EQ(err, line + line);
    EXPECT_TRUE(dc.calls.empty()) << "a warning draws nothing by itself";
}

}  // namespace
}  // namespace quenta
