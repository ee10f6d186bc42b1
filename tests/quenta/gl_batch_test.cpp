// The GL renderer's CPU side: what each drawing operation appends, how the
// triangles fall into batches, and the text cache. No GL is involved.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "platform/gl/batch/gl_renderer.hpp"

namespace quenta {
namespace {

// Remembers texture sizes and counts uploads; its text cache is the real one.
class TextureTable final : public TextureStore {
  public:
    // Accepts the buffer only when rgba_byte_count gives a count that it covers, and returns the
    // new number of sizes as the id. So ids run from 1, and 0 means refused.
    uint32_t upload_texture(std::span<const uint8_t> rgba, uint32_t w, uint32_t h) override {
        const std::optional<uint64_t> n = rgba_byte_count(w, h);
        if (!n || rgba.size() < *n) return 0;
        sizes.push_back(TextureSize{w, h});
        return static_cast<uint32_t>(sizes.size());
    }
    // Ids are 1-based indexes into sizes; 0 and any id past the last upload have no size.
    std::optional<TextureSize> texture_size(uint32_t id) override {
        if (id == 0 || id > sizes.size()) return std::nullopt;
        return sizes[id - 1];
    }
    // Lookups and inserts go to a real TextCache, so the renderer's caching runs against real
    // eviction.
    std::optional<CachedText> find_text(const TextCacheKey& key) override {
        return cache.find(key);
    }
    void insert_text(TextCacheKey key, CachedText text) override {
        cache.insert(std::move(key), text);
    }

    // Holds one entry per accepted upload, in id order; tests count it to see how many bitmaps
    // were made.
    std::vector<TextureSize> sizes;
    TextCache cache;
};

// Each test gets a fresh 800 × 600 renderer that shares this store, so vertices, batches and
// texture ids all start empty.
struct Rig {
    std::shared_ptr<TextureTable> store = std::make_shared<TextureTable>();
    GlRenderer r{store, Rect(0, 0, 800, 600), 800, 600};

    size_t vertex_count() const { return r.geometry().vertices().size(); }
    const std::vector<Batch>& batches() const { return r.geometry().batches(); }
    // Uploads an opaque white w × h texture through the renderer; size_t{w} keeps w × h × 4 from
    // being computed in 32 bits.
    uint32_t texture(uint32_t w = 4, uint32_t h = 4) {
        return r.upload_texture(std::vector<uint8_t>(size_t{w} * h * 4, 255), w, h);
    }
};

const Color kRed(1, 0, 0);

// The axis-aligned box of vertices [first, first + count).
Rect box(const std::vector<Vertex>& v, size_t first, size_t count = 6) {
    // Starting at the infinities lets the first vertex set every bound; count defaults to the six
    // vertices of one quad.
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (size_t i = first; i < first + count; ++i) {
        x0 = std::min(x0, v[i].pos.x), y0 = std::min(y0, v[i].pos.y);
        x1 = std::max(x1, v[i].pos.x), y1 = std::max(y1, v[i].pos.y);
    }
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

void expect_near(Rect got, Rect want, const char* what) {
    EXPECT_NEAR(got.x(), want.x(), 1e-4) << what;
    EXPECT_NEAR(got.y(), want.y(), 1e-4) << what;
    EXPECT_NEAR(got.width(), want.width(), 1e-4) << what;
    EXPECT_NEAR(got.height(), want.height(), 1e-4) << what;
}

// Each case expects a vertex count, at three per triangle: a quad is 6, a 32-segment circle is 96,
// and a ring of 32 quads is 192. The five-point polygon gives 15, and a closed outline draws one
// line per edge, so two points give two lines.
TEST(GlBatchTest, EachShapeAppendsItsTriangles) {
    const Point pentagon[] = {{0, 0}, {10, 0}, {12, 8}, {5, 12}, {-2, 8}};
    const Point two[] = {{0, 0}, {10, 0}};
    const Point triangle[] = {{0, 0}, {10, 0}, {5, 8}};
    const Ripple growing[] = {Ripple{10, 10, 0.2f, 2}};
    const Ripple faded[] = {Ripple{10, 10, 0.7f, 2}};
    struct Case {
        const char* name;
        std::function<void(GlRenderer&)> draw;
        size_t vertices;
    };
    const Case cases[] = {
        {"fill_rect", [](GlRenderer& r) { r.fill_rect(Rect(1, 2, 3, 4), kRed); }, 6},
        {"fill_rounded_rect is a plain rect",
         [](GlRenderer& r) { r.fill_rounded_rect(Rect(1, 2, 30, 40), kRed, 8); }, 6},
        {"stroke_rect is four bars",
         [](GlRenderer& r) { r.stroke_rect(Rect(1, 2, 30, 40), kRed, 2); }, 24},
        {"stroke_rounded_rect",
         [](GlRenderer& r) { r.stroke_rounded_rect(Rect(1, 2, 30, 40), kRed, 2, 6); }, 24},
        {"fill_circle has 32 segments",
         [](GlRenderer& r) {
             r.fill_circle(Point{50, 50}, 10, kRed);
         },
         96},
        {"stroke_circle is a ring of 32 segments",
         [](GlRenderer& r) {
             r.stroke_circle(Point{50, 50}, 10, kRed, 2);
         },
         192},
        {"draw_line",
         [](GlRenderer& r) {
             r.draw_line({0, 0}, {10, 10}, kRed, 2);
         },
         6},
        {"a line shorter than 0.001 draws nothing",
         [](GlRenderer& r) {
             // The two ends are only 0.0005 apart, below the 0.001 length the case name gives, so
             // nothing is drawn.
             r.draw_line({5, 5}, {5, 5.0005f}, kRed, 2);
         },
         0},
        {"polygon of 5 points is a fan", [&](GlRenderer& r) { r.fill_polygon(pentagon, kRed); },
         15},
        {"polygon of 2 points draws nothing", [&](GlRenderer& r) { r.fill_polygon(two, kRed); }, 0},
        {"outline of 3 points is 3 lines",
         [&](GlRenderer& r) { r.stroke_polygon(triangle, kRed, 1); }, 18},
        {"outline of 2 points goes there and back",
         [&](GlRenderer& r) { r.stroke_polygon(two, kRed, 1); }, 12},
        {"water with a growing ripple is a rect and a ring",
         [&](GlRenderer& r) { r.draw_water(Rect(0, 0, 100, 100), 0, growing); }, 6 + 192},
        {"a ripple past 2/3 of its age is gone",
         [&](GlRenderer& r) { r.draw_water(Rect(0, 0, 100, 100), 0, faded); }, 6},
        {"clips change nothing",
         [](GlRenderer& r) {
             r.push_clip(Rect(0, 0, 1, 1));
             r.pop_clip();
         },
         0},
        {"empty text",
         [](GlRenderer& r) {
             r.draw_text("", {0, 0}, Font(FontFamily::System, 12), kRed);
         },
         0},
    };
    for (const Case& c : cases) {
        Rig rig;
        c.draw(rig.r);
        EXPECT_EQ(rig.vertex_count(), c.vertices) << c.name;
        // Whatever was drawn must form one untextured batch starting at vertex 0; drawing nothing
        // must leave no batch.
        if (c.vertices > 0) {
            EXPECT_EQ(rig.batches(), (std::vector<Batch>{{0, uint32_t(c.vertices), 0}})) << c.name;
        } else {
            EXPECT_TRUE(rig.batches().empty()) << c.name;
        }
    }
}

// The four bars lie inside the rect: top, bottom, left and right, each as thick as the stroke. A
// width of 0.5 is raised to 1, so the second rect's bottom bar spans y 59 to 60.
TEST(GlBatchTest, StrokeRectBarsLieInsideAndAreAtLeastOneThick) {
    Rig rig;
    rig.r.stroke_rect(Rect(10, 10, 100, 50), kRed, 2);
    rig.r.stroke_rect(Rect(10, 10, 100, 50), kRed, 0.5f);
    const auto& v = rig.r.geometry().vertices();
    const Rect want[] = {
        {10, 10, 100, 2}, {10, 58, 100, 2}, {10, 10, 2, 50}, {108, 10, 2, 50},
        {10, 10, 100, 1}, {10, 59, 100, 1}, {10, 10, 1, 50}, {109, 10, 1, 50},
    };
    for (size_t i = 0; i < std::size(want); ++i) expect_near(box(v, 6 * i), want[i], "bar");
}

TEST(GlBatchTest, QuadsTurnClockwiseAboutTheirCentre) {
    Rig rig;
    // Turns the 20 × 10 quad a quarter turn about its centre (10, 5), so its corners fall on a 10
    // × 20 box from (5, −5) to (15, 15).
    rig.r.push_quad(Rect(0, 0, 20, 10), kNoUvs, kRed, std::numbers::pi_v<float> / 2, 0);
    const auto& v = rig.r.geometry().vertices();
    // Corners in the order top-left, top-right, bottom-right, bottom-left,
    // as triangles 0 1 2 and 0 2 3: the top-left corner ends up top right.
    const Point want[] = {{15, -5}, {15, 15}, {5, 15}, {15, -5}, {5, 15}, {5, -5}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(v[i].pos.x, want[i].x, 1e-4) << i;
        EXPECT_NEAR(v[i].pos.y, want[i].y, 1e-4) << i;
    }
    // A line is a quad along its direction, as thick as the width and centred on it: (0, 0) to
    // (10, 0) at width 2 spans y −1 to 1.
    Rig line;
    line.r.draw_line({0, 0}, {10, 0}, kRed, 2);
    expect_near(box(line.r.geometry().vertices(), 0), Rect(0, -1, 10, 2), "line");
}

// Quads in a row share a batch until the texture changes. The rect and the circle fill untextured
// vertices 0 to 101, the two draws of a take 12, and b takes 6. Ids 0 and 99 add nothing, so the
// last rect starts a new untextured batch at vertex 120.
TEST(GlBatchTest, BatchesMergeUntilTheTextureChanges) {
    Rig rig;
    const uint32_t a = rig.texture(), b = rig.texture();
    rig.r.fill_rect(Rect(0, 0, 1, 1), kRed);
    rig.r.fill_circle(Point{5, 5}, 2, kRed);
    rig.r.draw_image(a, Rect(0, 0, 4, 4), Rect(0, 0, 8, 8), 0, kRed);
    rig.r.draw_image(a, Rect(0, 0, 4, 4), Rect(8, 0, 8, 8), 0, kRed);
    rig.r.draw_image(b, Rect(0, 0, 4, 4), Rect(16, 0, 8, 8), 0, kRed);
    rig.r.draw_image(0, Rect(0, 0, 4, 4), Rect(0, 0, 8, 8), 0, kRed);   // no texture
    rig.r.draw_image(99, Rect(0, 0, 4, 4), Rect(0, 0, 8, 8), 0, kRed);  // unknown
    rig.r.fill_rect(Rect(0, 0, 1, 1), kRed);
    EXPECT_EQ(rig.batches(),
              (std::vector<Batch>{{0, 6 + 96, 0}, {102, 12, a}, {114, 6, b}, {120, 6, 0}}));
}

// The source rect is divided by the texture size, so (16, 8, 32, 16) of a 64 × 32 texture gives u
// and v from 0.25 to 0.75. The tint is stored as each vertex's colour.
TEST(GlBatchTest, ImagesMapTheSourceRectToTextureCoordinates) {
    Rig rig;
    const uint32_t id = rig.texture(64, 32);
    const Color tint(0.5f, 1, 1, 0.25f);
    rig.r.draw_image(id, Rect(16, 8, 32, 16), Rect(0, 0, 10, 10), 0, tint);
    const auto& v = rig.r.geometry().vertices();
    const Point want[] = {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.75f, 0.75f}, {0.25f, 0.75f}};
    // Given triangles 0 1 2 and 0 2 3, vertices 0, 1, 2 and 5 are the four corners.
    const size_t corner_vertex[] = {0, 1, 2, 5};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(v[corner_vertex[i]].uv, want[i]) << i;
        EXPECT_EQ(v[corner_vertex[i]].color, tint) << i;
    }
}

TEST(GlBatchTest, WaterRingFollowsTheRipple) {
    Rig rig;
    const Ripple ripple[] = {Ripple{10, 20, 0.2f, 2}};
    rig.r.draw_water(Rect(100, 100, 50, 50), 0, ripple);
    const auto& v = rig.r.geometry().vertices();
    // Vertices 0 to 5 are the water rect, in a fixed colour; the ring starts at vertex 6.
    const Color water = v[0].color;
    EXPECT_NEAR(water.r, 0.03f, 1e-6);
    EXPECT_NEAR(water.g, 0.17f, 1e-6);
    EXPECT_NEAR(water.b, 0.37f, 1e-6);
    EXPECT_NEAR(water.a, 0.88f, 1e-6);
    // Radius 2 × 25 × 0.3 = 15, width 1.5: the outer edge at 15.75 from (110, 120).
    EXPECT_NEAR(v[6].pos.x, 110 + 15.75f, 1e-4);
    EXPECT_NEAR(v[6].pos.y, 120, 1e-4);
    EXPECT_NEAR(v[6].color.a, 0.315f, 1e-6);
}

// The second draw finds the cached bitmap, so one texture is uploaded and one cache entry made.
// Each draw still appends its own quad with its own colour, and both quads share texture 1 in one
// batch.
TEST(GlBatchTest, TextIsRasterisedOnceAndTintedPerDraw) {
    Rig rig;
    const Font font(FontFamily::System, 14);
    rig.r.draw_text("Korvel", Point{10, 20}, font, kRed);
    rig.r.draw_text("Korvel", Point{10, 40}, font, Color(0, 0, 1));
    ASSERT_EQ(rig.store->sizes.size(), 1u) << "the second draw reuses the texture";
    EXPECT_EQ(rig.store->cache.size(), 1u);
    const auto& v = rig.r.geometry().vertices();
    ASSERT_EQ(v.size(), 12u);
    EXPECT_EQ(v[0].color, kRed);
    EXPECT_EQ(v[6].color, Color(0, 0, 1));
    EXPECT_EQ(rig.batches(), (std::vector<Batch>{{0, 12, 1}}));
    // One pixel per point here; the bitmap keeps a pixel of margin round the text.
    const Size measured = rig.r.measure_text("Korvel", font);
    const TextureSize px = rig.store->sizes[0];
    // The bitmap size is the measured size rounded up, plus one pixel on each side: a width of
    // 40.2 gives 41 + 2 = 43.
    EXPECT_EQ(px.width, uint32_t(std::ceil(measured.width)) + 2);
    EXPECT_EQ(px.height, uint32_t(std::ceil(measured.height)) + 2);
    // The quad starts at the requested corner and is exactly the bitmap's size in pixels.
    expect_near(box(v, 0), Rect(10, 20, float(px.width), float(px.height)), "text quad");
}

// Text whose bitmap would pass 4096 pixels wide or 512 tall is refused before any upload: no
// vertices, no texture and no cache entry.
TEST(GlBatchTest, TextPastTheBitmapLimitsIsNeitherDrawnNorCached) {
    struct Case {
        const char* name;
        std::string text;
        float size;
    };
    const Case cases[] = {
        {"wider than 4096 pixels", std::string(800, 'W'), 14},
        {"taller than 512 pixels", "A", 600},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.r.draw_text(c.text, Point{0, 0}, Font(FontFamily::System, c.size), kRed);
        EXPECT_EQ(rig.vertex_count(), 0u) << c.name;
        EXPECT_TRUE(rig.store->sizes.empty()) << c.name;
        EXPECT_EQ(rig.store->cache.size(), 0u) << c.name;
    }
}

// The cache may hold kTextCacheLimit + 1 entries. The next insert empties it and then stores its
// entry, leaving one.
TEST(GlBatchTest, TextCacheEmptiesOnceItHoldsMoreThanItsLimit) {
    TextCache cache;
    const Font font(FontFamily::System, 12);
    for (size_t i = 0; i <= kTextCacheLimit; ++i) {
        cache.insert(text_cache_key(std::to_string(i), font), CachedText{uint32_t(i + 1), 1, 1, 1});
    }
    ASSERT_EQ(cache.size(), kTextCacheLimit + 1);
    EXPECT_TRUE(cache.find(text_cache_key("0", font)));
    cache.insert(text_cache_key("new", font), CachedText{9999, 1, 1, 1});
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.find(text_cache_key("0", font)));
    EXPECT_EQ(cache.find(text_cache_key("new", font))->texture, 9999u);
}

// Keys tell apart the family kind, the exact float size, bold and italic. Semibold keys as regular
// and oblique as upright, matching how they draw.
TEST(GlBatchTest, TextCacheKeysTellFontsApart) {
    const Font base(FontFamily::System, 12);
    struct Case {
        const char* name;
        Font other;
        bool same;
    };
    const Case cases[] = {
        {"the same font", base, true},
        {"another family kind", Font(FontFamily::Serif, 12), false},
        {"a size one bit away", Font(FontFamily::System, std::nextafter(12.0f, 13.0f)), false},
        {"bold", Font(FontFamily::System, 12, FontStyle::Normal, FontWeight::Bold), false},
        {"semibold draws regular",
         Font(FontFamily::System, 12, FontStyle::Normal, FontWeight::SemiBold), true},
        {"italic", Font(FontFamily::System, 12, FontStyle::Italic, FontWeight::Regular), false},
        {"oblique draws upright",
         Font(FontFamily::System, 12, FontStyle::Oblique, FontWeight::Regular), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_cache_key("a", base) == text_cache_key("a", c.other), c.same) << c.name;
    }
}

}  // namespace
}  // namespace quenta
