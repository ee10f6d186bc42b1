/*
 * Implements a DrawContext that renders nothing. Each drawing call appends one DrawCall through
 * record() and fills only the fields that operation uses; the other fields keep their defaults.
 * Tests read `calls` in order or filter them with calls_of. upload_texture also keeps a copy of
 * the pixels in `textures`, and its id is derived from that list. measure_text uses the `measure`
 * hook when one is set, otherwise a fixed estimate per character.
 */
#include "testing/quenta/recording_draw_context.hpp"

namespace korvel_testing {

using quenta::Color;
using quenta::Font;
using quenta::Point;
using quenta::Rect;
using quenta::Size;

// Matches the op name exactly and returns copies, so the result stays valid while more calls are
// recorded.
std::vector<DrawCall> RecordingDrawContext::calls_of(std::string_view op) const {
    std::vector<DrawCall> out;
    for (const DrawCall& c : calls) {
        if (c.op == op) out.push_back(c);
    }
    return out;
}

// The returned reference points into `calls` and is valid only until the next emplace_back, which
// may reallocate; every caller fills its fields before anything else is recorded.
DrawCall& RecordingDrawContext::record(const char* op) {
    DrawCall& c = calls.emplace_back();
    c.op = op;
    return c;
}

void RecordingDrawContext::fill_rect(Rect rect, Color color) {
    DrawCall& c = record("fill_rect");
    c.rect = rect;
    c.color = color;
}

void RecordingDrawContext::stroke_rect(Rect rect, Color color, float width) {
    DrawCall& c = record("stroke_rect");
    c.rect = rect;
    c.color = color;
    c.width = width;
}

void RecordingDrawContext::fill_rounded_rect(Rect rect, Color color, float radius) {
    DrawCall& c = record("fill_rounded_rect");
    c.rect = rect;
    c.color = color;
    c.radius = radius;
}

void RecordingDrawContext::stroke_rounded_rect(Rect rect, Color color, float width, float radius) {
    DrawCall& c = record("stroke_rounded_rect");
    c.rect = rect;
    c.color = color;
    c.width = width;
    c.radius = radius;
}

void RecordingDrawContext::fill_circle(Point center, float radius, Color color) {
    DrawCall& c = record("fill_circle");
    c.from = center;
    c.radius = radius;
    c.color = color;
}

void RecordingDrawContext::stroke_circle(Point center, float radius, Color color, float width) {
    DrawCall& c = record("stroke_circle");
    c.from = center;
    c.radius = radius;
    c.color = color;
    c.width = width;
}

void RecordingDrawContext::draw_line(Point from, Point to, Color color, float width) {
    DrawCall& c = record("draw_line");
    c.from = from;
    c.to = to;
    c.color = color;
    c.width = width;
}

uint32_t RecordingDrawContext::upload_texture(std::span<const uint8_t> rgba, uint32_t width,
                                              uint32_t height) {
    DrawCall& c = record("upload_texture");
    // The call is recorded with the texture's size even when the upload is refused; its id then
    // stays 0 and 0 is returned.
    c.rect = Rect(0, 0, static_cast<float>(width), static_cast<float>(height));
    // Computed in 64 bits so the product cannot wrap: 65536 × 65536 × 4 is 2^34, far past
    // uint32_t. Only the first n bytes are kept, and extra bytes in rgba are ignored.
    const uint64_t n = uint64_t{width} * height * 4;
    if (width == 0 || height == 0 || rgba.size() < n) return 0;
    textures.emplace_back(rgba.begin(), rgba.begin() + static_cast<ptrdiff_t>(n));
    // The id is the texture's 1-based position, so the first upload gets 1, its pixels are
    // textures[0], and 0 is free to mean failure.
    c.id = static_cast<uint32_t>(textures.size());
    return c.id;
}

void RecordingDrawContext::draw_image(uint32_t id, Rect src, Rect dst, float rotation, Color tint) {
    DrawCall& c = record("draw_image");
    c.id = id;
    c.src = src;
    c.rect = dst;
    c.rotation = rotation;
    c.color = tint;
}

void RecordingDrawContext::fill_polygon(std::span<const Point> points, Color color) {
    DrawCall& c = record("fill_polygon");
    c.points.assign(points.begin(), points.end());
    c.color = color;
}

void RecordingDrawContext::stroke_polygon(std::span<const Point> points, Color color, float width) {
    DrawCall& c = record("stroke_polygon");
    c.points.assign(points.begin(), points.end());
    c.color = color;
    c.width = width;
}

void RecordingDrawContext::draw_text(std::string_view text, Point pos, const Font& font,
                                     Color color) {
    DrawCall& c = record("draw_text");
    c.text = text;
    c.from = pos;
    c.font = font;
    c.color = color;
}

void RecordingDrawContext::draw_text_centered(std::string_view text, Rect rect, const Font& font,
                                              Color color) {
    DrawCall& c = record("draw_text_centered");
    c.text = text;
    c.rect = rect;
    c.font = font;
    c.color = color;
}

Size RecordingDrawContext::measure_text(std::string_view text, const Font& font) {
    if (measure) return measure(text, font);
    size_t chars = 0;
    // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "né" is three bytes but
    // counts 2, so at size 10 it measures 11 by 12.
    for (unsigned char b : text) chars += (b & 0xc0) != 0x80;
    return Size{static_cast<float>(chars) * font.size * 0.55f, font.size * 1.2f};
}

void RecordingDrawContext::push_clip(Rect rect) {
    // Only the rect is stored; pop_clip records its name alone, so checking that pushes and pops
    // pair up is left to the test.
    record("push_clip").rect = rect;
}

void RecordingDrawContext::pop_clip() {
    record("pop_clip");
}

}  // namespace korvel_testing
