/*
 * Checks CgRenderer's textures. upload_texture checks a byte buffer against its width and height
 * and hands out ids counting from 1. draw_image maps a source rect of a texture onto a destination
 * rect, with a rotation and a tint of which only the alpha matters. Each draw case makes a fresh
 * canvas, renderer and GraphicsContextScope, so ids restart at 1 and pixels are sampled over the
 * canvas's white background.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/cairo/cg_renderer.hpp"
#include "platform/cairo/graphics_context.hpp"
#include "tests/quenta/canvas.hpp"

namespace quenta {
namespace {

using namespace test;  // NOLINT: the canvas vocabulary

// Opaque white; since only the tint's alpha counts, this draws the texture unchanged.
constexpr Color kOpaque(1, 1, 1, 1);

// 2 × 2: red, green on top; blue, white below.
const std::vector<uint8_t> kQuadrants = {
    255, 0, 0,   255, 0,   255, 0,   255,  //
    0,   0, 255, 255, 255, 255, 255, 255,
};

// A buffer must hold at least width × height × 4 bytes: 15 bytes is short for 2 × 2, and extra
// bytes are accepted. Byte counts that overflow 64 or 32 bits are refused, and so is a width of
// 32768, while 32767 is the widest accepted. The four uploads that succeed get ids 1 to 4.
TEST(CgTextureTest, UploadAnswersIdsFromOne) {
    struct Case {
        const char* name;
        size_t bytes;
        uint32_t width, height;
        uint32_t want;
    };
    // Run in order on one renderer: failures take no id.
    const Case cases[] = {
        {"one byte short", 15, 2, 2, 0},
        {"exact size is the first texture", 16, 2, 2, 1},
        {"extra bytes are ignored", 20, 2, 2, 2},
        {"zero width", 16, 0, 2, 0},
        {"zero height", 16, 2, 0, 0},
        {"width × height × 4 past 64 bits", 64, 0xffffffffu, 0xffffffffu, 0},
        {"past 32 bits", 64, 0x10000u, 0x10000u, 0},
        {"wider than a Cairo image can be", 32768 * 4, 32768, 1, 0},
        {"Cairo's widest", 32767 * 4, 32767, 1, 3},
        {"ids keep counting", 4, 1, 1, 4},
    };
    CgRenderer r(Rect(0, 0, 10, 10));
    for (const Case& c : cases) {
        // Every byte is 0x80; only the buffer's length and the dimensions decide the result.
        const std::vector<uint8_t> bytes(c.bytes, 0x80);
        EXPECT_EQ(r.upload_texture(bytes, c.width, c.height), c.want) << c.name;
    }
}

// Draws the 2 × 2 quadrant texture into a 20 × 20 dst and samples the centre of each 10 × 10
// quarter.
TEST(CgTextureTest, DrawImagePixels) {
    struct Case {
        const char* name;
        Rect src;
        Rect dst;
        float rotation;
        Color tint;
        // Pixels at the centres of the four 10 × 10 quarters of a 20 × 20 dst
        // at the origin: top-left, top-right, bottom-left, bottom-right.
        Rgba tl, tr, bl, br;
    };
    // Converts 0.5 the way Cairo converts it to a byte, so the half-alpha expectations match its
    // rounding. Half-alpha red over white is 255, 255 − half, 255 − half.
    const int half = test::cairo_byte(0.5);
    const Rgba pink{255, 255 - half, 255 - half, 255};
    // Crops are cut to the texture, so (1, 1, 5, 5) leaves only the white pixel, and a crop wholly
    // outside it falls back to the whole image. A quarter turn clockwise brings the bottom-left
    // blue to the top left. An opaque black tint leaves colours unchanged.
    const Case cases[] = {
        {"whole image stretched", Rect(0, 0, 2, 2), Rect(0, 0, 20, 20), 0, kOpaque, kRed, kGreen,
         kBlue, kWhite},
        {"crop counts from the top left", Rect(1, 0, 1, 1), Rect(0, 0, 20, 20), 0, kOpaque, kGreen,
         kGreen, kGreen, kGreen},
        {"crop of the bottom row", Rect(0, 1, 2, 1), Rect(0, 0, 20, 20), 0, kOpaque, kBlue, kWhite,
         kBlue, kWhite},
        {"a crop past the texture is cut to it", Rect(1, 1, 5, 5), Rect(0, 0, 20, 20), 0, kOpaque,
         kWhite, kWhite, kWhite, kWhite},
        {"a crop that misses the texture shows the whole", Rect(5, 5, 1, 1), Rect(0, 0, 20, 20), 0,
         kOpaque, kRed, kGreen, kBlue, kWhite},
        {"a positive rotation turns clockwise", Rect(0, 0, 2, 2), Rect(0, 0, 20, 20),
         float(M_PI / 2), kOpaque, kBlue, kRed, kWhite, kGreen},
        {"half a turn", Rect(0, 0, 2, 2), Rect(0, 0, 20, 20), float(M_PI), kOpaque, kWhite, kBlue,
         kGreen, kRed},
        {"only the tint's alpha counts", Rect(0, 0, 2, 2), Rect(0, 0, 20, 20), 0, Color(0, 0, 0, 1),
         kRed, kGreen, kBlue, kWhite},
        {"half alpha", Rect(0, 0, 2, 2), Rect(0, 0, 20, 20), 0, Color(1, 1, 1, 0.5f), pink,
         Rgba{255 - half, 255, 255 - half, 255}, Rgba{255 - half, 255 - half, 255, 255}, kWhite},
        {"zero alpha", Rect(0, 0, 2, 2), Rect(0, 0, 20, 20), 0, Color(1, 1, 1, 0), kWhite, kWhite,
         kWhite, kWhite},
        {"zero-size dst draws nothing", Rect(0, 0, 2, 2), Rect(0, 0, 0, 20), 0, kOpaque, kWhite,
         kWhite, kWhite, kWhite},
        {"NaN rotation draws nothing", Rect(0, 0, 2, 2), Rect(0, 0, 20, 20),
         std::numeric_limits<float>::quiet_NaN(), kOpaque, kWhite, kWhite, kWhite, kWhite},
    };
    for (const Case& c : cases) {
        Canvas canvas(30, 30);
        CgRenderer r(Rect(0, 0, 30, 30));
        GraphicsContextScope scope(canvas.cr());
        const uint32_t id = r.upload_texture(kQuadrants, 2, 2);
        // A fresh renderer's first upload must get id 1; the ASSERT stops the case rather than
        // draw with another id.
        ASSERT_EQ(id, 1u);
        r.draw_image(id, c.src, c.dst, c.rotation, c.tint);
        const Rgba got[] = {canvas.at(5, 5), canvas.at(15, 5), canvas.at(5, 15), canvas.at(15, 15)};
        const Rgba want[] = {c.tl, c.tr, c.bl, c.br};
        for (int q = 0; q < 4; ++q) {
            EXPECT_TRUE(test::near(got[q], want[q]))
                << c.name << ", quarter " << q << ": " << testing::PrintToString(got[q]);
        }
        // (25, 25) lies outside the 20 × 20 dst, so it must still show the white background.
        EXPECT_EQ(canvas.at(25, 25), kWhite) << c.name << ": nothing outside dst";
        EXPECT_TRUE(canvas.healthy()) << c.name;
    }
}

// Bytes are taken as already premultiplied: 128, 0, 0, 128 over white gives about 255, 127, 127.
// Ids 0 and 3, which is past the two uploads, draw nothing.
TEST(CgTextureTest, PremultipliedPixelsAndUnknownIds) {
    Canvas canvas(10, 10);
    CgRenderer r(Rect(0, 0, 10, 10));
    GraphicsContextScope scope(canvas.cr());
    const uint8_t half_red[] = {128, 0, 0, 128};  // 50 % red, colour already times alpha
    ASSERT_EQ(r.upload_texture(half_red, 1, 1), 1u);
    ASSERT_EQ(r.upload_texture(half_red, 1, 1), 2u);
    r.draw_image(0, Rect(0, 0, 1, 1), Rect(0, 0, 10, 10), 0, kOpaque);
    r.draw_image(3, Rect(0, 0, 1, 1), Rect(0, 0, 10, 10), 0, kOpaque);
    EXPECT_EQ(canvas.inked(), 0) << "id 0 and an id past the last texture draw nothing";
    r.draw_image(2, Rect(0, 0, 1, 1), Rect(0, 0, 10, 10), 0, kOpaque);
    EXPECT_TRUE(test::near(canvas.at(5, 5), Rgba{255, 127, 127, 255}))
        << testing::PrintToString(canvas.at(5, 5));
}

TEST(CgTextureTest, SubPixelSlackStillMeansTheWholeImage) {
    // 64 × 64, the first column red and the rest blue.
    std::vector<uint8_t> px(64 * 64 * 4);
    // Green stays 0 from the vector's zero fill; only red, blue and alpha are set.
    for (int i = 0; i < 64 * 64; ++i) {
        const bool first_column = i % 64 == 0;
        px[i * 4 + 0] = first_column ? 255 : 0;
        px[i * 4 + 2] = first_column ? 0 : 255;
        px[i * 4 + 3] = 255;
    }
    struct Case {
        const char* name;
        Rect src;
        Rgba left;  // the pixel at the left edge of dst
    };
    // A source within a pixel of full size is widened to whole pixels. Both 63.6 and 63.4 wide
    // keep the red first column at the left edge, while starting at x 1 drops it; the right edge
    // is blue in every case.
    const Case cases[] = {
        {"63.6 wide is the whole image", Rect(0, 0, 63.6f, 64), kRed},
        {"63.4 wide widens to whole pixels", Rect(0, 0, 63.4f, 64), kRed},
        {"starting at column 1 drops the red column", Rect(1, 0, 64, 64), kBlue},
    };
    for (const Case& c : cases) {
        Canvas canvas(64, 64);
        CgRenderer r(Rect(0, 0, 64, 64));
        GraphicsContextScope scope(canvas.cr());
        const uint32_t id = r.upload_texture(px, 64, 64);
        r.draw_image(id, c.src, Rect(0, 0, 64, 64), 0, kOpaque);
        EXPECT_EQ(canvas.at(0, 32), c.left) << c.name;
        EXPECT_EQ(canvas.at(63, 32), kBlue) << c.name;
    }
}

}  // namespace
}  // namespace quenta
