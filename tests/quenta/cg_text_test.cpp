/*
 * Checks the Cairo text path of CgRenderer: how a Font becomes a Pango font description through
 * ns_font_for, how the renderer caches those descriptions, how text is measured with and without a
 * renderer, and where draw_text puts ink. The draw tests build a renderer inside render_text,
 * which binds the canvas's Cairo context with a GraphicsContextScope so the renderer paints onto
 * that canvas. Drawn results are compared pixel for pixel between two canvases rather than against
 * stored images. Each table case carries a name that is streamed into its failure messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/cairo/cg_renderer.hpp"
#include "platform/cairo/fonts.hpp"
#include "platform/cairo/graphics_context.hpp"
#include "tests/quenta/canvas.hpp"

namespace quenta {
namespace {

using test::Canvas;

const Color kBlack(0, 0, 0);

// Takes the size before the weight and the style, then passes them on in the Font constructor's
// family, size, style, weight order, so cases can leave weight and style at their defaults.
Font font(FontFamily family, float size, FontWeight weight = FontWeight::Regular,
          FontStyle style = FontStyle::Normal) {
    return Font(std::move(family), size, style, weight);
}

// Turns a null description into the text "(none)", so a case can expect the absence of a font as a
// plain string; otherwise returns Pango's family name.
std::string family_of(const PangoFontDescription* d) {
    return d == nullptr ? "(none)" : pango_font_description_get_family(d);
}

// Each case names the Pango family it expects. Serif, unknown names and comma-separated lists all
// fall back to "sans-serif", and custom names match the way fontconfig matches them. A size that
// is zero, negative, NaN or huge gives no description at all.
TEST(CgFontTest, FamiliesSizesAndFaces) {
    struct Case {
        const char* name;
        Font font;
        const char* family;  // "(none)" when no font is made
        bool bold, italic;
    };
    const Case cases[] = {
        {"system", font(FontFamily::System, 13), "sans-serif", false, false},
        {"serif draws in the system face", font(FontFamily::Serif, 13), "sans-serif", false, false},
        {"sans-serif", font(FontFamily::SansSerif, 13), "sans-serif", false, false},
        {"monospace", font(FontFamily::Monospace, 13), "monospace", false, false},
        {"a known custom family", font(FontFamily::custom("DejaVu Serif"), 13), "DejaVu Serif",
         false, false},
        {"custom names match as fontconfig matches them",
         font(FontFamily::custom("dejavuserif"), 13), "DejaVu Serif", false, false},
        {"an unknown custom family is the system face",
         font(FontFamily::custom("No Such Face 123"), 13), "sans-serif", false, false},
        {"a family list in a custom name is not a family",
         font(FontFamily::custom("Nope,DejaVu Serif"), 13), "sans-serif", false, false},
        {"weight 6 is bold", font(FontFamily::System, 13, FontWeight::Bold), "sans-serif", true,
         false},
        {"weight 7 is regular", font(FontFamily::System, 13, FontWeight(7)), "sans-serif", false,
         false},
        {"italic", font(FontFamily::System, 13, FontWeight::Regular, FontStyle::Italic),
         "sans-serif", false, true},
        {"zero size has no font", font(FontFamily::System, 0), "(none)", false, false},
        {"negative size has no font", font(FontFamily::System, -4), "(none)", false, false},
        {"NaN size has no font", font(FontFamily::System, NAN), "(none)", false, false},
        {"huge size has no font", font(FontFamily::System, 1e30f), "(none)", false, false},
    };
    for (const Case& c : cases) {
        const FontDescription d = ns_font_for(c.font);
        EXPECT_EQ(family_of(d.get()), c.family) << c.name;
        // A font that was not made has no weight, style or size to inspect, so only the family
        // check applies to it.
        if (!d) continue;
        EXPECT_EQ(pango_font_description_get_weight(d.get()) == PANGO_WEIGHT_BOLD, c.bold)
            << c.name;
        EXPECT_EQ(pango_font_description_get_style(d.get()) == PANGO_STYLE_ITALIC, c.italic)
            << c.name;
        // The size must be absolute, that is in device units, and must equal the Font size times
        // PANGO_SCALE truncated to int: 13 gives 13 × 1024 = 13312.
        EXPECT_TRUE(pango_font_description_get_size_is_absolute(d.get())) << c.name;
        EXPECT_EQ(pango_font_description_get_size(d.get()), int(c.font.size * PANGO_SCALE))
            << c.name;
    }
}

// The cache is keyed by the face a font resolves to, not by the Font it was asked for. System,
// Serif, SansSerif and weight 7 at size 12 all resolve to the regular sans-serif face, so they
// share one entry and return the same pointer.
TEST(CgFontTest, CacheSharesOneEntryPerFamilyKind) {
    CgRenderer r(Rect(0, 0, 10, 10));
    const PangoFontDescription* system = r.cached_font(font(FontFamily::System, 12));
    EXPECT_EQ(r.cached_font(font(FontFamily::Serif, 12)), system);
    EXPECT_EQ(r.cached_font(font(FontFamily::SansSerif, 12)), system);
    EXPECT_EQ(r.cached_font(font(FontFamily::System, 12, FontWeight(7))), system);
    EXPECT_EQ(r.cached_font_count(), 1u);
    // A size that differs only in the sixth decimal is a new entry, so sizes are compared exactly.
    EXPECT_NE(r.cached_font(font(FontFamily::System, 12.000001f)), system);
    EXPECT_NE(r.cached_font(font(FontFamily::System, 12, FontWeight::Bold)), system);
    EXPECT_NE(r.cached_font(font(FontFamily::Monospace, 12)), system);
    EXPECT_NE(r.cached_font(font(FontFamily::custom("DejaVu Serif"), 12)), system);
    // A font that cannot be made is cached as a null entry, and asking for it again adds nothing.
    // That gives six entries: the shared system one, 12.000001, bold, monospace, DejaVu Serif and
    // the null one.
    EXPECT_EQ(r.cached_font(font(FontFamily::System, 0)), nullptr);
    EXPECT_EQ(r.cached_font(font(FontFamily::System, 0)), nullptr) << "absent fonts are kept";
    EXPECT_EQ(r.cached_font_count(), 6u);
}

// Empty text falls back to estimated_text_size, which gives 0.55 × size per character and a height
// of 1.2 × size. For "Hello" at 12 that is 5 × 6.6 = 33 wide and 14.4 tall.
TEST(CgTextMeasureTest, Sizes) {
    CgRenderer r(Rect(0, 0, 10, 10));
    const Font f13 = font(FontFamily::System, 13);

    EXPECT_EQ(r.measure_text("", f13), (Size{0, 13 * 1.2f})) << "the empty text is estimated";
    EXPECT_EQ(estimated_text_size("Hello", 12), (Size{33, 12 * 1.2f}));
    // The two-byte UTF-8 sequence counts as one character, so two characters at size 10 give 2 ×
    // 5.5 = 11.
    EXPECT_EQ(estimated_text_size("h\xc3\xa9", 10).width, 2 * 10 * 0.55f)
        << "counted in characters, not bytes";
    // A stray 0xff byte still counts as one character.
    EXPECT_EQ(estimated_text_size("a\xff", 10).width, 2 * 10 * 0.55f);

    const Size hello = r.measure_text("Hello", f13);
    EXPECT_GT(hello.width, 20);
    EXPECT_LT(hello.width, 60);
    // A height of at least the font size shows that the size is taken as pixels.
    EXPECT_GE(hello.height, 13) << "an absolute pixel size, not points at 96 dpi";
    EXPECT_LT(hello.height, 20);
    EXPECT_GT(r.measure_text("Hello, world", f13).width, hello.width);
    EXPECT_GT(r.measure_text("Hello", font(FontFamily::System, 13, FontWeight::Bold)).width,
              hello.width);
    // Monospace must give narrow and wide glyphs the same advance.
    EXPECT_EQ(r.measure_text("iiii", font(FontFamily::Monospace, 13)).width,
              r.measure_text("MMMM", font(FontFamily::Monospace, 13)).width);
    // An invalid byte must measure the same as the UTF-8 encoding of the replacement character, so
    // invalid input is replaced before layout.
    EXPECT_EQ(r.measure_text("a\xff"
                             "b",
                             f13),
              r.measure_text("a\xef\xbf\xbd"
                             "b",
                             f13))
        << "an invalid byte measures as U+FFFD";
    // The length-taking string constructor keeps the embedded NUL, which is then measured as a
    // replacement character.
    EXPECT_EQ(r.measure_text(std::string("a\0b", 3), f13), r.measure_text("a\xef\xbf\xbd"
                                                                          "b",
                                                                          f13));

    // ct_measure_text needs no renderer and agrees with measure_text on real text. For empty text
    // it keeps a zero width with the real line height, instead of the estimate's 1.2 × size.
    EXPECT_EQ(ct_measure_text("Hello", f13), hello);
    const Size empty = ct_measure_text("", f13);
    EXPECT_EQ(empty.width, 0) << "the free measurement keeps a zero width";
    EXPECT_EQ(empty.height, hello.height);
}

// Renders text the way a paint does and returns the canvas.
void render_text(Canvas& canvas, double scale, const std::function<void(CgRenderer&)>& draw) {
    // The renderer's 120 × 50 bounds match every canvas used below, and the scale is set before
    // draw runs so that snapping sees it.
    CgRenderer r(Rect(0, 0, 120, 50));
    r.set_backing_scale_factor(scale);
    // The scope lasts until the function returns, so everything draw paints lands on this canvas.
    GraphicsContextScope scope(canvas.cr());
    draw(r);
}

// Text corners snap to the device pixel grid. At scale 1, (10.3, 20.74) lands on (10, 21); at
// scale 2 the grid is half a point apart, giving (10.5, 20.5). A scale of 0 or NaN is treated as
// 1, and exact halves round away from zero, so 10.5 and 2.5 become 11 and 3. Each case is compared
// with drawing at the expected point at scale 1.
TEST(CgTextDrawTest, TextCornerSnapsToDevicePixels) {
    struct Case {
        const char* name;
        double scale;
        Point asked;
        Point lands;
    };
    const Case cases[] = {
        {"scale 1", 1.0, {10.3f, 20.74f}, {10, 21}},
        {"scale 2", 2.0, {10.3f, 20.74f}, {10.5f, 20.5f}},
        {"no usable scale counts as 1", 0.0, {10.3f, 20.74f}, {10, 21}},
        {"NaN scale counts as 1", NAN, {10.3f, 20.74f}, {10, 21}},
        {"halves round away from zero", 1.0, {10.5f, 2.5f}, {11, 3}},
    };
    const Font f = font(FontFamily::System, 13);
    for (const Case& c : cases) {
        Canvas asked(120, 50), lands(120, 50);
        render_text(asked, c.scale, [&](CgRenderer& r) { r.draw_text("Hxg", c.asked, f, kBlack); });
        render_text(lands, 1.0, [&](CgRenderer& r) { r.draw_text("Hxg", c.lands, f, kBlack); });
        // Requiring more than 20 inked pixels stops two blank canvases from passing as the same.
        EXPECT_GT(asked.inked(), 20) << c.name;
        EXPECT_TRUE(asked.same_pixels(lands))
            << c.name << ": " << asked.ink_box() << " vs " << lands.ink_box();
    }
}

// Draws at (7, 9). The ink must start within two pixels of the corner, and must end no further
// than the measured width and height, and within three pixels of the measured width.
TEST(CgTextDrawTest, InkStaysInsideTheMeasuredBox) {
    Canvas canvas(120, 50);
    const Font f = font(FontFamily::System, 13);
    Size size;
    render_text(canvas, 1.0, [&](CgRenderer& r) {
        size = r.measure_text("Hello World", f);
        r.draw_text("Hello World", Point{7, 9}, f, kBlack);
    });
    int x0, y0, x1, y1;
    // The ink box has the form x0,y0-x1,y1; the ASSERT stops the test unless all four numbers were
    // read.
    ASSERT_EQ(std::sscanf(canvas.ink_box().c_str(), "%d,%d-%d,%d", &x0, &y0, &x1, &y1), 4);
    EXPECT_GE(x0, 7);
    EXPECT_LE(x0, 9) << "ink starts at the corner";
    EXPECT_GE(y0, 9);
    EXPECT_LE(x1, 7 + size.width);
    EXPECT_GE(x1, 7 + size.width - 3) << "ink reaches the measured width";
    EXPECT_LE(y1, 9 + size.height);
}

// draw_text_centered must match draw_text at the rect's centre x minus half the measured width,
// and its centre y minus half the font size. For a 100 × 40 rect at size 12 that is (50 − width/2,
// 14), so the vertical offset comes from the size, not from the measured height.
TEST(CgTextDrawTest, CentredTextUsesTheMeasuredWidthAndTheFontSize) {
    const Font f = font(FontFamily::System, 12);
    Canvas centred(120, 50), placed(120, 50);
    Size size;
    render_text(centred, 1.0, [&](CgRenderer& r) {
        size = r.measure_text("Open", f);
        r.draw_text_centered("Open", Rect(0, 0, 100, 40), f, kBlack);
    });
    render_text(placed, 1.0, [&](CgRenderer& r) {
        r.draw_text("Open", Point{50 - size.width / 2, 20 - 6}, f, kBlack);
    });
    EXPECT_GT(centred.inked(), 20);
    EXPECT_TRUE(centred.same_pixels(placed)) << centred.ink_box() << " vs " << placed.ink_box();
}

// Two fonts drawn at the same corner must give the same pixels exactly when they resolve to the
// same face. Weight 7, serif and an unknown custom name all draw as the system face.
TEST(CgTextDrawTest, FacesDrawDifferently) {
    struct Case {
        const char* name;
        Font a, b;
        bool same;
    };
    const Case cases[] = {
        {"bold differs from regular", font(FontFamily::System, 13),
         font(FontFamily::System, 13, FontWeight::Bold), false},
        {"weight 7 draws regular", font(FontFamily::System, 13),
         font(FontFamily::System, 13, FontWeight(7)), true},
        {"serif draws as the system face", font(FontFamily::System, 13),
         font(FontFamily::Serif, 13), true},
        {"an unknown custom face draws as the system face", font(FontFamily::System, 13),
         font(FontFamily::custom("No Such Face 123"), 13), true},
        {"a real custom face differs", font(FontFamily::System, 13),
         font(FontFamily::custom("DejaVu Serif"), 13), false},
        {"monospace differs", font(FontFamily::System, 13), font(FontFamily::Monospace, 13), false},
    };
    for (const Case& c : cases) {
        Canvas a(120, 50), b(120, 50);
        render_text(a, 1.0, [&](CgRenderer& r) { r.draw_text("Rag1", Point{4, 4}, c.a, kBlack); });
        render_text(b, 1.0, [&](CgRenderer& r) { r.draw_text("Rag1", Point{4, 4}, c.b, kBlack); });
        EXPECT_EQ(a.same_pixels(b), c.same) << c.name;
    }
}

// Each of the first four draws has something that blocks it: a zero size, a NaN x, empty text, or
// a NaN red channel. The canvas must stay blank.
TEST(CgTextDrawTest, UndrawableTextLeavesTheCanvasAlone) {
    Canvas canvas(120, 50);
    render_text(canvas, 1.0, [](CgRenderer& r) {
        r.draw_text("Hello", Point{4, 4}, font(FontFamily::System, 0), kBlack);
        r.draw_text("Hello", Point{NAN, 4}, font(FontFamily::System, 13), kBlack);
        r.draw_text("", Point{4, 4}, font(FontFamily::System, 13), kBlack);
        r.draw_text("a\xff\xfe", Point{4, 30}, font(FontFamily::System, 13), Color(NAN, 0, 0));
    });
    EXPECT_EQ(canvas.inked(), 0);
    EXPECT_TRUE(canvas.healthy());

    // The same invalid bytes drawn with a valid colour must leave ink, so the NaN colour, not the
    // bytes, is what blocked the earlier draw.
    render_text(canvas, 1.0, [](CgRenderer& r) {
        r.draw_text("a\xff\xfe", Point{4, 4}, font(FontFamily::System, 13), kBlack);
    });
    EXPECT_GT(canvas.inked(), 0) << "invalid bytes are drawn as replacement characters";
}

}  // namespace
}  // namespace quenta
