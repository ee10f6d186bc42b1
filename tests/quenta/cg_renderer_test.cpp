/*
 * Checks CgRenderer's Cairo drawing by reading pixels back: a test makes a renderer with bounds,
 * makes a Canvas's context current with GraphicsContextScope, draws, then probes pixels or the ink
 * box. With no context current a call draws nothing. Tests cover shape geometry, blending, calls
 * without a context, out-of-bounds warnings on stderr, nested clips and their unwinding across
 * contexts, and the scope stack itself.
 */
#include "platform/cairo/cg_renderer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "platform/cairo/graphics_context.hpp"
#include "tests/quenta/canvas.hpp"

namespace quenta {
namespace {

using namespace test;  // NOLINT: the canvas vocabulary

constexpr Color kOpaqueRed(1, 0, 0);
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Probe {
    int x, y;
    Rgba want;
};

// Draws with a fresh renderer into a fresh 40 × 40 white canvas.
void paint(Canvas& canvas, const std::function<void(CgRenderer&)>& draw) {
    // The bounds equal the canvas size, so shapes inside the canvas raise no out-of-bounds
    // warning. The scope is declared after the renderer and so ends before it, restoring whatever
    // context was current before.
    CgRenderer r(Rect(0, 0, 40, 40));
    GraphicsContextScope scope(canvas.cr());
    draw(r);
}

TEST(CgRendererShapesTest, PixelsOfEachShape) {
    struct Case {
        const char* name;
        std::function<void(CgRenderer&)> draw;
        // Probes name pixels by their top-left corner: pixel x spans x to x + 1, so a fill from 10
        // to 20 inks pixels 10 through 19 and leaves 9 and 20 white.
        std::vector<Probe> probes;
    };
    // The long side lies on x + y = 40: pixel (20,10) has its centre at 20.5 + 10.5 = 31 and is
    // inside, while (25,25) at 51 is outside.
    const std::vector<Point> triangle = {{5, 5}, {35, 5}, {5, 35}};
    // Two points enclose no area, so filling them inks nothing while stroking them draws the
    // segment at the given width.
    const std::vector<Point> segment = {{5, 20}, {35, 20}};
    // A stroke width of 2 centred on the left edge at x = 10 spans 9 to 11, inking pixels 9 and 10
    // but not 8 or 11; the right edge at 30 likewise inks 29 and 30. With radius 50 on a 20 × 20
    // rect the shape is the circle of radius 10 about (10,10), so pixel (1,1), about 12 from the
    // centre, stays white.
    const Case cases[] = {
        {"fill_rect covers exactly its pixels",
         [](CgRenderer& r) { r.fill_rect(Rect(10, 10, 10, 10), kOpaqueRed); },
         {{10, 10, kRed}, {19, 19, kRed}, {9, 10, kWhite}, {20, 10, kWhite}, {10, 20, kWhite}}},
        {"stroke_rect is centred on the outline",
         [](CgRenderer& r) { r.stroke_rect(Rect(10, 10, 20, 20), kOpaqueRed, 2); },
         {{9, 15, kRed},
          {10, 15, kRed},
          {11, 15, kWhite},
          {8, 15, kWhite},
          {20, 20, kWhite},
          {29, 20, kRed},
          {30, 20, kRed},
          {31, 20, kWhite}}},
        {"fill_rounded_rect cuts its corners",
         [](CgRenderer& r) { r.fill_rounded_rect(Rect(5, 5, 30, 30), kOpaqueRed, 10); },
         {{5, 5, kWhite},
          {6, 6, kWhite},
          {34, 34, kWhite},
          {20, 5, kRed},
          {5, 20, kRed},
          {20, 20, kRed},
          {8, 8, kRed}}},
        {"a radius past half the side makes a circle",
         [](CgRenderer& r) { r.fill_rounded_rect(Rect(0, 0, 20, 20), kOpaqueRed, 50); },
         {{1, 1, kWhite}, {10, 10, kRed}, {10, 1, kRed}, {18, 18, kWhite}}},
        {"zero radius is a plain rect",
         [](CgRenderer& r) { r.fill_rounded_rect(Rect(5, 5, 30, 30), kOpaqueRed, 0); },
         {{5, 5, kRed}, {34, 34, kRed}, {4, 4, kWhite}}},
        {"stroke_rounded_rect",
         [](CgRenderer& r) { r.stroke_rounded_rect(Rect(5, 5, 30, 30), kOpaqueRed, 2, 8); },
         {{20, 4, kRed},
          {20, 5, kRed},
          {20, 6, kWhite},
          {4, 4, kWhite},
          {20, 20, kWhite},
          {35, 20, kRed}}},
        {"fill_circle",
         [](CgRenderer& r) {
             // Radius 10 about (20,20): pixel (20,11) has its centre 8.5 away and is inked, (20,8)
             // is 11.5 away and is not, and (28,28) is 8.5 × √2 ≈ 12 away and stays white.
             r.fill_circle(Point{20, 20}, 10, kOpaqueRed);
         },
         {{20, 20, kRed},
          {20, 11, kRed},
          {20, 8, kWhite},
          {26, 26, kRed},
          {28, 28, kWhite},
          {31, 20, kWhite}}},
        {"a negative radius draws the same circle",
         [](CgRenderer& r) {
             r.fill_circle(Point{20, 20}, -10, kOpaqueRed);
         },
         {{20, 20, kRed}, {20, 11, kRed}, {28, 28, kWhite}}},
        {"stroke_circle",
         [](CgRenderer& r) {
             // A width of 2 covers distances 9 to 11 from the centre: pixel (20,10) at 9.5 is
             // inked, (20,12) at 7.5 and (20,8) at 11.5 are not.
             r.stroke_circle(Point{20, 20}, 10, kOpaqueRed, 2);
         },
         {{20, 10, kRed}, {20, 8, kWhite}, {20, 20, kWhite}, {20, 12, kWhite}}},
        {"draw_line has butt ends",
         [](CgRenderer& r) {
             // Width 2 about y = 20 covers rows 19 and 20; butt ends stop exactly at x = 5 and 35,
             // so column 5 is inked while 4 and 35 are not.
             r.draw_line(Point{5, 20}, Point{35, 20}, kOpaqueRed, 2);
         },
         {{20, 19, kRed},
          {20, 20, kRed},
          {20, 21, kWhite},
          {20, 18, kWhite},
          {4, 20, kWhite},
          {35, 20, kWhite},
          {5, 20, kRed}}},
        {"a zero-width line is one device pixel",
         [](CgRenderer& r) {
             r.draw_line(Point{5, 20.5f}, Point{35, 20.5f}, kOpaqueRed, 0);
         },
         {{20, 20, kRed}, {20, 19, kWhite}, {20, 21, kWhite}}},
        {"fill_polygon",
         [&](CgRenderer& r) { r.fill_polygon(triangle, kOpaqueRed); },
         {{6, 6, kRed}, {20, 10, kRed}, {30, 30, kWhite}, {25, 25, kWhite}}},
        {"fill_polygon of two points draws nothing",
         [&](CgRenderer& r) { r.fill_polygon(segment, kOpaqueRed); },
         {{20, 20, kWhite}, {20, 19, kWhite}}},
        {"stroke_polygon closes the outline",
         [&](CgRenderer& r) { r.stroke_polygon(triangle, kOpaqueRed, 2); },
         {{4, 20, kRed}, {5, 20, kRed}, {20, 4, kRed}, {10, 10, kWhite}, {6, 20, kWhite}}},
        {"stroke_polygon of two points strokes the segment",
         [&](CgRenderer& r) { r.stroke_polygon(segment, kOpaqueRed, 2); },
         {{20, 19, kRed}, {20, 20, kRed}, {20, 21, kWhite}}},
        {"draw_water fills with the water colour",
         [](CgRenderer& r) { r.draw_water(Rect(0, 0, 40, 40), 3.0f, {}); },
         {{20, 20,
           Rgba{test::cairo_byte(0.04f), test::cairo_byte(0.18f), test::cairo_byte(0.32f), 255}}}},
        {"NaN coordinates draw nothing",
         [](CgRenderer& r) {
             // Each call carries a NaN in a different input: a rect origin, a radius, a line end,
             // a colour component and a stroke width; none may ink a pixel or put the context in
             // error.
             r.fill_rect(Rect(kNaN, 0, 40, 40), kOpaqueRed);
             r.fill_circle(Point{20, 20}, kNaN, kOpaqueRed);
             r.draw_line(Point{0, 0}, Point{kNaN, 40}, kOpaqueRed, 40);
             r.fill_rect(Rect(0, 0, 40, 40), Color(kNaN, 0, 0));
             r.stroke_rect(Rect(0, 0, 40, 40), kOpaqueRed, kNaN);
         },
         {{20, 20, kWhite}, {0, 0, kWhite}, {39, 39, kWhite}}},
    };
    for (const Case& c : cases) {
        Canvas canvas(40, 40);
        paint(canvas, c.draw);
        for (const Probe& p : c.probes) {
            const Rgba got = canvas.at(p.x, p.y);
            EXPECT_EQ(got, p.want) << c.name << " at (" << p.x << "," << p.y << "): got " << got.r
                                   << "," << got.g << "," << got.b << "," << got.a;
        }
        // healthy reads cairo_status, so this catches a case that left the context in error even
        // when its pixels look right.
        EXPECT_TRUE(canvas.healthy()) << c.name;
    }
}

TEST(CgRendererShapesTest, TranslucentColoursBlendOverEarlierDrawing) {
    Canvas canvas(10, 10);
    paint(canvas, [](CgRenderer& r) {
        r.fill_rect(Rect(0, 0, 10, 5), Color(0, 0, 1, 1));
        r.fill_rect(Rect(0, 0, 10, 10), Color(1, 0, 0, 0.5f));
    });
    // half is cairo_byte(0.5) = 128, so half-transparent red over blue reads about (128, 0, 127)
    // and over white about (255, 127, 127); near allows one unit per channel for rounding.
    const int half = test::cairo_byte(0.5);
    EXPECT_TRUE(test::near(canvas.at(5, 2), Rgba{half, 0, 255 - half, 255}));
    EXPECT_TRUE(test::near(canvas.at(5, 7), Rgba{255, 255 - half, 255 - half, 255}));
}

// No GraphicsContextScope is open, so no context is current and every drawing, clip and text call
// must leave the canvas untouched.
TEST(CgRendererShapesTest, NothingIsDrawnWithoutAContext) {
    Canvas canvas(40, 40);
    CgRenderer r(Rect(0, 0, 40, 40));
    const Point pts[] = {{0, 0}, {40, 0}, {0, 40}};
    r.fill_rect(Rect(0, 0, 40, 40), kOpaqueRed);
    r.stroke_rect(Rect(0, 0, 40, 40), kOpaqueRed, 4);
    r.fill_rounded_rect(Rect(0, 0, 40, 40), kOpaqueRed, 4);
    r.fill_circle(Point{20, 20}, 10, kOpaqueRed);
    r.draw_line(Point{0, 0}, Point{40, 40}, kOpaqueRed, 4);
    r.fill_polygon(pts, kOpaqueRed);
    r.push_clip(Rect(0, 0, 10, 10));
    r.pop_clip();
    r.draw_text("Hello", Point{0, 0}, Font(FontFamily::System, 13), Color(0, 0, 0));
    const uint8_t px[] = {255, 0, 0, 255};
    const uint32_t id = r.upload_texture(px, 1, 1);
    EXPECT_EQ(id, 1u) << "textures need no context";
    r.draw_image(id, Rect(0, 0, 1, 1), Rect(0, 0, 40, 40), 0, Color(1, 1, 1));
    EXPECT_EQ(canvas.inked(), 0);
    EXPECT_TRUE(canvas.healthy());
}

TEST(CgRendererShapesTest, OutOfBoundsShapesWarnAndStillDraw) {
    struct Case {
        const char* name;
        std::function<void(CgRenderer&)> draw;
        const char* warning;  // "" for none
    };
    // A shape warns only when its rect lies wholly outside the bounds: the circle at (5,5) has the
    // rect (-5,-5,20×20), which overlaps (0,0,800×600), while the one at (-20,5) gets
    // (-30,-5,20×20) and is reported.
    const Case cases[] = {
        {"circle overlapping the bounds",
         [](CgRenderer& r) {
             r.fill_circle(Point{5, 5}, 10, kOpaqueRed);
         },
         ""},
        {"circle left of the bounds",
         [](CgRenderer& r) {
             r.fill_circle(Point{-20, 5}, 10, kOpaqueRed);
         },
         "[DrawContext] fill_circle is out of bounds: rect=(-30,-5,20×20) bounds=(0,0,800×600)\n"},
        {"stroked circle",
         [](CgRenderer& r) {
             r.stroke_circle(Point{-20, 5}, 10, kOpaqueRed, 1);
         },
         "[DrawContext] stroke_circle is out of bounds: rect=(-30,-5,20×20) "
         "bounds=(0,0,800×600)\n"},
        {"rect", [](CgRenderer& r) { r.fill_rect(Rect(900, 0, 5, 5), kOpaqueRed); },
         "[DrawContext] fill_rect is out of bounds: rect=(900,0,5×5) bounds=(0,0,800×600)\n"},
        {"stroked rect", [](CgRenderer& r) { r.stroke_rect(Rect(0, 700, 5, 5), kOpaqueRed, 1); },
         "[DrawContext] stroke_rect is out of bounds: rect=(0,700,5×5) bounds=(0,0,800×600)\n"},
        {"rounded rect",
         [](CgRenderer& r) { r.fill_rounded_rect(Rect(0, -9, 5, 5), kOpaqueRed, 1); },
         "[DrawContext] fill_rounded_rect is out of bounds: rect=(0,-9,5×5) "
         "bounds=(0,0,800×600)\n"},
        {"stroked rounded rect",
         [](CgRenderer& r) { r.stroke_rounded_rect(Rect(0, -9, 5, 5), kOpaqueRed, 1, 1); },
         "[DrawContext] stroke_rounded_rect is out of bounds: rect=(0,-9,5×5) "
         "bounds=(0,0,800×600)\n"},
        {"lines are not checked",
         [](CgRenderer& r) {
             r.draw_line(Point{-50, -50}, Point{-40, -40}, kOpaqueRed, 1);
         },
         ""},
    };
    for (const Case& c : cases) {
        CgRenderer r(Rect(0, 0, 800, 600));
        testing::internal::CaptureStderr();
        c.draw(r);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.name;
    }

    // The canvas is larger than the bounds: the shape lands on it anyway.
    Canvas canvas(40, 40);
    // Bounds of 10 × 10 on a 40 × 40 canvas: the rect at (20,20) lies outside them and warns, yet
    // the pixel check shows the bounds do not clip drawing.
    CgRenderer r(Rect(0, 0, 10, 10));
    GraphicsContextScope scope(canvas.cr());
    testing::internal::CaptureStderr();
    r.fill_rect(Rect(20, 20, 10, 10), kOpaqueRed);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(canvas.at(25, 25), kRed);
}

TEST(CgRendererClipTest, ClipsNestAndUnwind) {
    Canvas canvas(40, 40);
    CgRenderer r(Rect(0, 0, 40, 40));
    GraphicsContextScope scope(canvas.cr());
    // The inner clip meets the outer, so red lands only on 10 to 14; after one pop green covers
    // the outer clip, 10 to 29, over that red; after the second the blue square is unclipped; the
    // third pop finds nothing open.
    r.push_clip(Rect(10, 10, 20, 20));
    r.push_clip(Rect(0, 0, 15, 15));
    r.fill_rect(Rect(0, 0, 40, 40), kOpaqueRed);  // only 10..15 square
    r.pop_clip();
    r.fill_rect(Rect(0, 0, 40, 40), Color(0, 1, 0));  // the outer clip again
    r.pop_clip();
    r.fill_rect(Rect(0, 0, 5, 5), Color(0, 0, 1));  // unclipped
    r.pop_clip();                                   // none open: nothing
    EXPECT_EQ(canvas.at(2, 2), kBlue);
    EXPECT_EQ(canvas.at(9, 9), kWhite);
    EXPECT_EQ(canvas.at(12, 12), kGreen) << "green went over the red within the outer clip";
    EXPECT_EQ(canvas.at(29, 29), kGreen);
    EXPECT_EQ(canvas.at(30, 30), kWhite);
    EXPECT_EQ(canvas.at(35, 5), kWhite);
    EXPECT_TRUE(canvas.healthy());
}

TEST(CgRendererClipTest, InnerClipStaysInsideTheOuterOne) {
    Canvas canvas(40, 40);
    paint(canvas, [](CgRenderer& r) {
        r.push_clip(Rect(10, 10, 20, 20));
        r.push_clip(Rect(0, 0, 15, 15));
        r.fill_rect(Rect(0, 0, 40, 40), kOpaqueRed);
    });
    // The ink box is inclusive, so 10,10-14,14 is the 5 × 5 overlap of the clips spanning 10 to 30
    // and 0 to 15.
    EXPECT_EQ(canvas.ink_box(), "10,10-14,14");
}

TEST(CgRendererClipTest, ClipsOfAnotherPaintAreNeverRestored) {
    struct Case {
        const char* name;
        std::function<void(CgRenderer&, Canvas&)> steps;
        const char* ink;  // after a full-canvas red fill at the end
    };
    // A clip is restored only on the context it was pushed on and while the renderer still records
    // it; otherwise it leaves the stack without touching the current context.
    const Case cases[] = {
        {"set_bounds forgets open clips without restoring",
         [](CgRenderer& r, Canvas& c) {
             GraphicsContextScope scope(c.cr());
             r.push_clip(Rect(0, 0, 5, 5));
             r.set_bounds(Rect(0, 0, 40, 40));
             r.pop_clip();  // nothing to pop: the first clip stays on this context
             r.fill_rect(Rect(0, 0, 40, 40), kOpaqueRed);
         },
         "0,0-4,4"},
        {"a clip pushed without a context restores nothing",
         [](CgRenderer& r, Canvas& c) {
             // With no context current the push clips nothing, so the later pop must restore
             // nothing on the canvas.
             r.push_clip(Rect(0, 0, 5, 5));
             GraphicsContextScope scope(c.cr());
             r.pop_clip();
             r.fill_rect(Rect(0, 0, 40, 40), kOpaqueRed);
         },
         "0,0-39,39"},
        {"a clip pushed under another paint's context restores nothing",
         [](CgRenderer& r, Canvas& c) {
             Canvas other(40, 40);
             {
                 GraphicsContextScope scope(other.cr());
                 r.push_clip(Rect(0, 0, 5, 5));
             }
             GraphicsContextScope scope(c.cr());
             r.push_clip(Rect(0, 0, 10, 10));
             // The first pop removes the 10 × 10 clip pushed here; the second meets the clip from
             // the other canvas and drops it without a restore, so the fill covers the whole
             // canvas.
             r.pop_clip();
             r.pop_clip();
             r.fill_rect(Rect(0, 0, 40, 40), kOpaqueRed);
         },
         "0,0-39,39"},
        {"a NaN clip hides everything until popped",
         [](CgRenderer& r, Canvas& c) {
             GraphicsContextScope scope(c.cr());
             // A NaN clip rect clips everything away: the blue fill leaves no ink, and after the
             // pop only the red 3 × 3 square shows, giving 0,0-2,2.
             r.push_clip(Rect(kNaN, 0, 5, 5));
             r.fill_rect(Rect(0, 0, 40, 40), Color(0, 0, 1));
             r.pop_clip();
             r.fill_rect(Rect(0, 0, 3, 3), kOpaqueRed);
         },
         "0,0-2,2"},
    };
    for (const Case& c : cases) {
        Canvas canvas(40, 40);
        CgRenderer r(Rect(0, 0, 40, 40));
        c.steps(r, canvas);
        EXPECT_EQ(canvas.ink_box(), c.ink) << c.name;
        EXPECT_TRUE(canvas.healthy()) << c.name << ": an unmatched restore breaks the context";
    }
}

TEST(CgRendererTest, GraphicsScopesNest) {
    Canvas a(4, 4), b(4, 4);
    EXPECT_EQ(current_graphics_context(), nullptr);
    EXPECT_EQ(current_graphics_serial(), 0u);
    {
        GraphicsContextScope outer(a.cr());
        const uint64_t outer_serial = current_graphics_serial();
        {
            GraphicsContextScope inner(b.cr());
            EXPECT_EQ(current_graphics_context(), b.cr());
            // Each scope gets its own serial, and closing the inner scope brings back both the
            // outer context and its serial.
            EXPECT_NE(current_graphics_serial(), outer_serial);
        }
        EXPECT_EQ(current_graphics_context(), a.cr());
        EXPECT_EQ(current_graphics_serial(), outer_serial);
    }
    EXPECT_EQ(current_graphics_context(), nullptr);
}

TEST(CgRendererTest, RectForCircleAndBounds) {
    // The circle's rect is its bounding square, centre minus radius with side twice the radius:
    // (5,5) and 10 give (-5,-5,20,20).
    EXPECT_EQ(rect_for_circle(Point{5, 5}, 10), Rect(-5, -5, 20, 20));
    CgRenderer r(Rect(0, 0, 800, 600));
    EXPECT_EQ(r.bounds(), Rect(0, 0, 800, 600));
    r.set_bounds(Rect(0, 0, 1000, 700));
    EXPECT_EQ(r.bounds(), Rect(0, 0, 1000, 700));
}

}  // namespace
}  // namespace quenta
