/*
 * Implements the GL path's DrawContext by turning each call into quads or triangles in a
 * FrameGeometry, leaving the GL drawing to whatever reads geometry() afterwards. Shapes without an
 * exact triangle form are approximated: rounded rects get square corners, circles become
 * kCircleSegments-sided fans or rings, and strokes become bars. Images and text reach textures
 * through the shared TextureStore, which outlives the frame. The store also holds the cached text
 * bitmaps, so a text is rasterised once and reused by later frames.
 */
#include "platform/gl/batch/gl_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/cairo/fonts.hpp"

namespace quenta {
namespace {

// Lines shorter than this have no direction to draw them in.
constexpr float kMinLineLength = 0.001f;

// Segment i's angle is i/kCircleSegments of a full turn, so segment kCircleSegments returns to the
// start and closes the loop. For example, segment 8 of 32 is a quarter turn.
Point on_circle(Point center, float radius, int segment) {
    const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(segment) /
                    static_cast<float>(kCircleSegments);
    return Point{center.x + radius * std::cos(a), center.y + radius * std::sin(a)};
}

}  // namespace

GlRenderer::GlRenderer(std::shared_ptr<TextureStore> store, Rect bounds, float drawable_width,
                       float drawable_height)
    : store_(std::move(store)),
      bounds_(bounds),
      drawable_width_(drawable_width),
      drawable_height_(drawable_height) {}

float GlRenderer::text_scale() const {
    // Only the width ratio counts. Bounds 400 points wide on an 800-pixel drawable give 2. A
    // zero-width bounds gives infinity or NaN, which falls back to 1.
    const float scale = drawable_width_ / bounds_.width();
    return std::isfinite(scale) && scale > 0.0f ? scale : 1.0f;
}

void GlRenderer::fill_rect(Rect rect, Color color) {
    push_quad(rect, kNoUvs, color, 0.0f, 0);
}

void GlRenderer::fill_rounded_rect(Rect rect, Color color, float) {
    fill_rect(rect, color);
}

void GlRenderer::stroke_rect(Rect r, Color color, float width) {
    // Four bars inside the rect; they overlap at the corners.
    const float t = std::max(width, 1.0f);
    fill_rect(Rect(r.x(), r.y(), r.width(), t), color);
    fill_rect(Rect(r.x(), r.y() + r.height() - t, r.width(), t), color);
    fill_rect(Rect(r.x(), r.y(), t, r.height()), color);
    fill_rect(Rect(r.x() + r.width() - t, r.y(), t, r.height()), color);
}

void GlRenderer::stroke_rounded_rect(Rect rect, Color color, float width, float) {
    stroke_rect(rect, color, width);
}

void GlRenderer::fill_circle(Point center, float radius, Color color) {
    for (int i = 0; i < kCircleSegments; ++i) {
        geometry_.push_triangle(center, on_circle(center, radius, i),
                                on_circle(center, radius, i + 1), color);
    }
}

void GlRenderer::stroke_circle(Point center, float radius, Color color, float width) {
    // The ring is centred on radius, so radius 10 with width 4 spans 8 to 12. The inner radius
    // clamps at 0, so a stroke wider than twice the radius fills a disc.
    const float outer = radius + width / 2.0f;
    const float inner = std::max(radius - width / 2.0f, 0.0f);
    for (int i = 0; i < kCircleSegments; ++i) {
        const Point o0 = on_circle(center, outer, i), o1 = on_circle(center, outer, i + 1);
        const Point i0 = on_circle(center, inner, i), i1 = on_circle(center, inner, i + 1);
        // Each segment is the quad between the two circles, split into two triangles along o1–i0.
        geometry_.push_triangle(o0, o1, i0, color);
        geometry_.push_triangle(i0, o1, i1, color);
    }
}

void GlRenderer::draw_line(Point from, Point to, Color color, float width) {
    const float dx = to.x - from.x, dy = to.y - from.y;
    const float length = std::hypot(dx, dy);
    // Written as a negated >= so that a NaN length also returns.
    if (!(length >= kMinLineLength)) return;
    // The line becomes a length-by-width quad centred on the midpoint and turned by the line's
    // angle. For example, (0,0) to (10,0) with width 2 is Rect(0,-1,10,2), unturned.
    const Point m{(from.x + to.x) / 2.0f, (from.y + to.y) / 2.0f};
    push_quad(Rect(m.x - length / 2.0f, m.y - width / 2.0f, length, width), kNoUvs, color,
              std::atan2(dy, dx), 0);
}

void GlRenderer::fill_polygon(std::span<const Point> points, Color color) {
    if (points.size() < 3) return;
    // A fan from the mean point: right for convex outlines and for any whose
    // every edge that point can see.
    Point c{};
    for (Point p : points) c = Point{c.x + p.x, c.y + p.y};
    const auto n = static_cast<float>(points.size());
    c = Point{c.x / n, c.y / n};
    // The modulo makes the last triangle join the final point back to the first.
    for (std::size_t i = 0; i < points.size(); ++i) {
        geometry_.push_triangle(c, points[i], points[(i + 1) % points.size()], color);
    }
}

void GlRenderer::stroke_polygon(std::span<const Point> points, Color color, float width) {
    if (points.size() < 2) return;
    // Each edge, the closing one back to points[0] included, is its own draw_line quad, and the
    // quads simply overlap at the corners.
    for (std::size_t i = 0; i < points.size(); ++i) {
        draw_line(points[i], points[(i + 1) % points.size()], color, width);
    }
}

uint32_t GlRenderer::upload_texture(std::span<const uint8_t> rgba, uint32_t width,
                                    uint32_t height) {
    return store_->upload_texture(rgba, width, height);
}

void GlRenderer::draw_image(uint32_t id, Rect src, Rect dst, float rotation, Color tint) {
    // Id 0 and an unknown id both draw nothing, since there is no size to compute UVs from.
    if (id == 0) return;
    const std::optional<TextureSize> size = store_->texture_size(id);
    if (!size) return;
    const auto tw = static_cast<float>(size->width), th = static_cast<float>(size->height);
    // src is in texture pixels, and dividing by the texture size gives 0..1 UVs. For example, src
    // x 32 and width 32 on a 128-wide texture give u from 0.25 to 0.5.
    const float u0 = src.x() / tw, u1 = (src.x() + src.width()) / tw;
    const float v0 = src.y() / th, v1 = (src.y() + src.height()) / th;
    push_quad(dst, QuadUvs{Point{u0, v0}, Point{u1, v0}, Point{u1, v1}, Point{u0, v1}}, tint,
              rotation, id);
}

void GlRenderer::draw_water(Rect rect, float time, std::span<const Ripple> ripples) {
    // wave swings between 0 and 1 with time, slowly shifting the fill colour.
    const float wave = std::sin(time * 0.4f) * 0.5f + 0.5f;
    fill_rect(rect, Color(0.02f + 0.02f * wave, 0.14f + 0.06f * wave, 0.32f + 0.1f * wave, 0.88f));
    for (const Ripple& r : ripples) {
        // A ring grows to full size while it fades, and is gone at age 2/3.
        const float t = std::min(r.age * 1.5f, 1.0f);
        const float radius = r.strength * 25.0f * t;
        const float alpha = (1.0f - t) * 0.45f;
        // Tiny or nearly invisible rings are skipped. For example, age 0.5 gives t 0.75, alpha
        // 0.1125 and a radius of 18.75 × strength.
        if (radius > 1.0f && alpha > 0.01f) {
            stroke_circle(Point{rect.x() + r.x, rect.y() + r.y}, radius,
                          Color(0.55f, 0.82f, 1.0f, alpha), 1.5f);
        }
    }
}

void GlRenderer::draw_text(std::string_view text, Point pos, const Font& font, Color color) {
    if (text.empty()) return;
    // The key holds neither colour nor scale, so a hit may hold a bitmap made at another scale.
    // The quad is therefore sized from the scale stored with the entry.
    TextCacheKey key = text_cache_key(text, font);
    std::optional<CachedText> cached = store_->find_text(key);
    if (!cached) {
        const float scale = text_scale();
        std::optional<TextBitmap> bitmap = rasterize_text(text, font, scale);
        // Texts that are over the bitmap limits, have no usable font, or fail to upload are not
        // drawn.
        if (!bitmap) return;
        const uint32_t id = store_->upload_texture(bitmap->rgba, bitmap->width, bitmap->height);
        if (id == 0) return;
        cached = CachedText{id, bitmap->width, bitmap->height, scale};
        store_->insert_text(std::move(key), *cached);
    }
    // The bitmap is sampled nearest: a quad whose corner fell between device
    // pixels would double or drop some of its rows and columns. The corner
    // lands on the nearest pixel instead, halves away from zero, as the
    // Cairo renderer places its text.
    const double s = text_scale();
    // For example, scale 2 and x 10.3 give round(20.6)=21, so the quad starts at 10.5 points.
    const auto x = static_cast<float>(std::round(double(pos.x) * s) / s);
    const auto y = static_cast<float>(std::round(double(pos.y) * s) / s);
    const auto w = static_cast<float>(cached->width), h = static_cast<float>(cached->height);
    // Dividing by the cached scale turns bitmap pixels back into points.
    draw_image(cached->texture, Rect(0.0f, 0.0f, w, h),
               Rect(x, y, w / cached->scale, h / cached->scale), 0.0f, color);
}

void GlRenderer::draw_text_centered(std::string_view text, Rect rect, const Font& font,
                                    Color color) {
    // Centring uses ct_measure_text, the same measurement rasterize_text sizes its bitmaps with.
    draw_text(text, centered_text_position(rect, measure_text(text, font), font.size), font, color);
}

Size GlRenderer::measure_text(std::string_view text, const Font& font) {
    return ct_measure_text(text, font);
}

}  // namespace quenta
