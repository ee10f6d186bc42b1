// The GL renderer on Mesa's surfaceless EGL (llvmpipe: no display, no GPU),
// read back with glReadPixels.
#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/gl/frames.hpp"

namespace quenta {
namespace {

using korvel_testing::GlFrames;

constexpr int kWidth = 240, kHeight = 160;

struct Px {
    int r, g, b, a;
    bool operator==(const Px&) const = default;
};
void PrintTo(const Px& p, std::ostream* os) {
    *os << "rgba(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

// The colour a window shows: its surface is opaque, so the alpha the
// blending leaves behind is not read.
Px at(const std::vector<uint8_t>& frame, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * kWidth + x) * 4;
    return Px{frame[i], frame[i + 1], frame[i + 2], 255};
}

bool near(Px a, Px b, int tolerance = 1) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

// What a frame must show at one pixel, to one level in each channel.
struct PixelCase {
    const char* name;
    int x, y;
    Px want;
};
void expect_pixels(const std::vector<uint8_t>& frame, std::initializer_list<PixelCase> cases) {
    for (const PixelCase& c : cases) EXPECT_PRED3(near, at(frame, c.x, c.y), c.want, 1) << c.name;
}

// 2 × 2, opaque: red, green on top; blue, white below.
const std::vector<uint8_t> kQuadrants = {
    255, 0, 0,   255, 0,   255, 0,   255,  //
    0,   0, 255, 255, 255, 255, 255, 255,
};

class GlRenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gl_ = GlFrames::start(kWidth, kHeight);
        ASSERT_TRUE(gl_) << "no surfaceless EGL with OpenGL ES 3 (Mesa's libegl-mesa0 and "
                            "libgl1-mesa-dri provide it)";
    }

    std::unique_ptr<GlFrames> gl_;
};

TEST_F(GlRenderTest, AFrameWithNothingDrawnIsClearedToBlack) {
    std::vector<uint8_t> frame = gl_->frame([](DrawContext&) {});
    ASSERT_EQ(frame.size(), size_t{kWidth} * kHeight * 4) << "present answered false";
    for (int y : {0, kHeight / 2, kHeight - 1}) {
        for (int x : {0, kWidth / 2, kWidth - 1}) EXPECT_EQ(at(frame, x, y), (Px{0, 0, 0, 255}));
    }
}

TEST_F(GlRenderTest, ColoursBlendOverWhatIsAlreadyThere) {
    std::vector<uint8_t> frame = gl_->frame([](DrawContext& dc) {
        dc.fill_rect(Rect(0, 0, 100, 100), Color(1, 0, 0));
        dc.fill_rect(Rect(50, 0, 100, 100), Color(0, 0, 1, 0.5f));
        dc.fill_rect(Rect(0, 100, 40, 40), Color(1, 1, 1, 0.25f));
        dc.fill_circle(Point{200, 40}, 20, Color(0, 1, 0));
    });
    expect_pixels(frame, {
                             {"opaque red", 10, 10, {255, 0, 0, 255}},
                             {"half blue over red", 75, 50, {128, 0, 128, 255}},
                             {"half blue over black", 125, 50, {0, 0, 128, 255}},
                             {"quarter white over black", 20, 120, {64, 64, 64, 255}},
                             {"inside the circle", 200, 40, {0, 255, 0, 255}},
                             {"outside the circle", 200, 5, {0, 0, 0, 255}},
                             {"top row is the view's top", 10, 0, {255, 0, 0, 255}},
                         });
}

TEST_F(GlRenderTest, TexturedQuadsSampleNearestAndTakeTheTint) {
    std::vector<uint8_t> frame = gl_->frame([](DrawContext& dc) {
        dc.fill_rect(Rect(0, 0, kWidth, kHeight), Color(1, 1, 1));
        const uint32_t id = dc.upload_texture(kQuadrants, 2, 2);
        ASSERT_EQ(id, 1u);
        dc.draw_image(id, Rect(0, 0, 2, 2), Rect(0, 0, 20, 20), 0, Color(1, 1, 1));
        dc.draw_image(id, Rect(0, 0, 2, 2), Rect(40, 0, 20, 20), 0, Color(0.5f, 1, 1));
        dc.draw_image(id, Rect(0, 0, 2, 2), Rect(80, 0, 20, 20), 0, Color(1, 1, 1, 0.5f));
        // Straight alpha: half-covered red over white is pink.
        const std::vector<uint8_t> translucent = {255, 0, 0, 128};
        dc.draw_image(dc.upload_texture(translucent, 1, 1), Rect(0, 0, 1, 1), Rect(120, 0, 20, 20),
                      0, Color(1, 1, 1));
        // A quarter turn clockwise brings the bottom-left blue to the top left.
        dc.draw_image(id, Rect(0, 0, 2, 2), Rect(160, 0, 20, 20), 1.5707964f, Color(1, 1, 1));
    });
    expect_pixels(frame, {
                             {"top left red", 5, 5, {255, 0, 0, 255}},
                             {"top right green", 15, 5, {0, 255, 0, 255}},
                             {"bottom left blue", 5, 15, {0, 0, 255, 255}},
                             {"bottom right white", 15, 15, {255, 255, 255, 255}},
                             {"tint halves red", 55, 15, {128, 255, 255, 255}},
                             {"tint alpha over white", 85, 5, {255, 128, 128, 255}},
                             {"straight alpha texel", 130, 10, {255, 127, 127, 255}},
                             {"turned: top left is blue", 165, 5, {0, 0, 255, 255}},
                             {"turned: top right is red", 175, 5, {255, 0, 0, 255}},
                         });
}

TEST_F(GlRenderTest, TextIsDrawnInItsColourInsideItsBox) {
    const Font font(FontFamily::System, 16);
    Size size;
    std::vector<uint8_t> frame = gl_->frame([&](DrawContext& dc) {
        size = dc.measure_text("Korvel", font);
        dc.draw_text("Korvel", Point{20, 30}, font, Color(0, 1, 0));
    });
    int inside = 0, outside = 0, not_green = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Px p = at(frame, x, y);
            if (p == Px{0, 0, 0, 255}) continue;
            const bool in =
                x >= 20 && x < 20 + size.width + 2 && y >= 30 && y < 30 + size.height + 2;
            (in ? inside : outside) += 1;
            not_green += p.r != 0 || p.b != 0;
        }
    }
    EXPECT_GT(inside, 50);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(not_green, 0);
}

// The text bitmap is sampled nearest, so a quad between pixels would double
// or drop rows and columns of it; its corner snaps to the nearest device
// pixel instead (halves away from zero), as the Cairo renderer's does.
TEST_F(GlRenderTest, TextAtFractionalPositionsDrawsAsAtTheNearestPixel) {
    const Font font(FontFamily::System, 14);
    auto text_at = [&](GlFrames& gl, Point p) {
        return gl.frame([&](DrawContext& dc) {
            dc.draw_text("Korvel \u2014 toolbar", p, font, Color(1, 1, 1));
        });
    };
    const float fractions[] = {0.2f, 0.4f, 0.5f, 0.6f, 0.8f};
    for (float fx : fractions) {
        for (float fy : {0.25f, 0.5f, 0.75f, 0.9f}) {
            const Point asked{30 + fx, 40 + fy};
            const Point lands{std::round(asked.x), std::round(asked.y)};
            const std::vector<uint8_t> want = text_at(*gl_, lands);
            const std::vector<uint8_t> got = text_at(*gl_, asked);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(korvel_testing::pixels_differing(got, want, 0), 0u)
                << "text at (" << asked.x << ", " << asked.y << ")";
        }
    }

    // Two pixels a point: the corner snaps to the nearest half point.
    auto doubled = GlFrames::start(kWidth, kHeight, 2.0f);
    ASSERT_TRUE(doubled);
    const std::vector<uint8_t> want = text_at(*doubled, Point{10.5f, 20.5f});
    const std::vector<uint8_t> got = text_at(*doubled, Point{10.3f, 20.74f});
    EXPECT_GT(korvel_testing::pixels_differing(want, text_at(*doubled, Point{10, 21}), 0), 0u)
        << "half a point apart must show";
    EXPECT_EQ(korvel_testing::pixels_differing(got, want, 0), 0u);
}

TEST_F(GlRenderTest, UploadsRefuseWhatNoTextureCanHold) {
    GLint max_side = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_side);
    ASSERT_GT(max_side, 0);
    const auto side = static_cast<uint32_t>(max_side);
    struct Case {
        const char* name;
        size_t bytes;
        uint32_t width, height;
        uint32_t want;
    };
    // In order on one context: failures take no id.
    const Case cases[] = {
        {"one byte short", 15, 2, 2, 0},
        {"exact size is the first texture", 16, 2, 2, 1},
        {"extra bytes are ignored", 20, 2, 2, 2},
        {"zero width", 16, 0, 2, 0},
        {"zero height", 16, 2, 0, 0},
        {"byte count past 64 bits", 64, 0xffffffffu, 0xffffffffu, 0},
        {"wider than GL_MAX_TEXTURE_SIZE", (size_t{side} + 1) * 4, side + 1, 1, 0},
        {"taller than GL_MAX_TEXTURE_SIZE", (size_t{side} + 1) * 4, 1, side + 1, 0},
        {"as wide as GL allows", size_t{side} * 4, side, 1, 3},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes(c.bytes, 0x80);
        EXPECT_EQ(gl_->context()->upload_texture(bytes, c.width, c.height), c.want) << c.name;
    }
}

// The same frame through both renderers. Only what the two draw alike is in
// it: axis-aligned shapes on whole pixels, opaque texels, text. The GL
// renderer's text bitmap keeps a pixel of margin, so its glyphs land one
// pixel right of and below the Cairo renderer's; the Cairo frame is drawn
// that pixel further to line them up.
TEST_F(GlRenderTest, FrameMatchesTheCairoRenderersWithinASmallTolerance) {
    std::vector<uint8_t> checker(8 * 8 * 4);
    for (size_t i = 0; i < 64; ++i) {
        const bool dark = ((i % 8) / 2 + (i / 8) / 2) % 2;
        checker[i * 4] = dark ? 30 : 220;
        checker[i * 4 + 1] = dark ? 60 : 200;
        checker[i * 4 + 2] = dark ? 90 : 40;
        checker[i * 4 + 3] = 255;
    }
    auto scene = [&](DrawContext& dc, float text_shift) {
        dc.fill_rect(dc.bounds(), Color(0.12f, 0.13f, 0.16f));
        dc.fill_rect(Rect(10, 10, 100, 60), Color(0.9f, 0.4f, 0.2f));
        dc.fill_rect(Rect(60, 40, 100, 60), Color(0.2f, 0.5f, 0.9f, 0.5f));
        dc.draw_line(Point{10, 120}, Point{110, 120}, Color(1, 1, 1), 2);
        dc.draw_image(dc.upload_texture(checker, 8, 8), Rect(0, 0, 8, 8), Rect(170, 80, 40, 40), 0,
                      Color(1, 1, 1));
        dc.draw_text("Korvel \u2014 GL", Point{20 + text_shift, 130 + text_shift},
                     Font(FontFamily::System, 14), Color(0.95f, 0.95f, 0.7f));
    };
    std::vector<uint8_t> gl = gl_->frame([&](DrawContext& dc) { scene(dc, 0); });
    std::vector<uint8_t> cairo =
        korvel_testing::cairo_frame(kWidth, kHeight, [&](DrawContext& dc) { scene(dc, 1); });
    ASSERT_EQ(gl.size(), cairo.size());
    EXPECT_LE(korvel_testing::pixels_differing(gl, cairo, 3), size_t{kWidth} * kHeight / 200)
        << "more than 0.5 % of the pixels differ by more than 3 levels";
    EXPECT_EQ(korvel_testing::pixels_differing(gl, cairo, 24), 0u);
}

}  // namespace
}  // namespace quenta
