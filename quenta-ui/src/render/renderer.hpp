// The drawing interface an application paints one frame through, and the
// operations every renderer gets for free on top of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/color.hpp"
#include "types/font.hpp"
#include "types/geometry.hpp"

namespace quenta {

// One ripple of draw_water, in offsets from the water rect's top-left corner.
struct Ripple {
    float x = 0.0f;
    float y = 0.0f;
    float age = 0.0f;       // fully grown at 2/3: progress = min(age × 1.5, 1)
    float strength = 0.0f;  // the grown ring's radius is 25 × strength

    constexpr bool operator==(const Ripple&) const = default;
};

// Lent to App::draw for one paint; never kept. View points, origin top left,
// y down; colours are straight alpha. Nothing reports failure: what cannot be
// drawn (no target, unknown texture, too few points) is skipped. Operations
// draw in call order, each blended over the earlier ones.
//
// Strings are UTF-8; invalid sequences are drawn and measured as U+FFFD.
class DrawContext {
  public:
    virtual ~DrawContext() = default;

    // The area being painted: the view's bounds for this paint.
    virtual Rect bounds() = 0;
    virtual void fill_rect(Rect rect, Color color) = 0;
    virtual void stroke_rect(Rect rect, Color color, float width) = 0;
    virtual void fill_rounded_rect(Rect rect, Color color, float radius) = 0;
    virtual void stroke_rounded_rect(Rect rect, Color color, float width, float radius) = 0;
    virtual void fill_circle(Point center, float radius, Color color) = 0;
    virtual void stroke_circle(Point center, float radius, Color color, float width) = 0;
    virtual void draw_line(Point from, Point to, Color color, float width) = 0;
    // rgba: 4 bytes a pixel, R G B A, rows from the top, no row padding. The
    // Cairo renderer takes the colour as already multiplied by alpha, the GL
    // renderer as straight alpha; opaque pixels look the same in both.
    // Answers the new texture's id (1, 2, … in upload order, valid for the
    // rest of the run) or 0 when none was made.
    virtual uint32_t upload_texture(std::span<const uint8_t> rgba, uint32_t width,
                                    uint32_t height) = 0;
    // Draws the src part of the texture (texture pixels, top-left origin)
    // stretched over dst, turned by rotation radians about dst's centre
    // (positive turns clockwise on screen). Ids 0 and unknown draw nothing.
    virtual void draw_image(uint32_t id, Rect src, Rect dst, float rotation, Color tint) = 0;
    // A soft shadow under a card: five translucent black rounded rects growing
    // outwards and shifted down. The card itself is not drawn.
    virtual void fill_rounded_rect_shadow(Rect rect, float radius, float elevation);
    // Twelve concentric discs from outer (full radius) towards inner.
    virtual void fill_radial_gradient(Point center, float radius, Color inner, Color outer);
    // Fewer than 3 points draw nothing.
    virtual void fill_polygon(std::span<const Point> points, Color color) = 0;
    // The closed outline; fewer than 2 points draw nothing.
    virtual void stroke_polygon(std::span<const Point> points, Color color, float width) = 0;
    // A flat water colour; renderers that animate water replace it.
    virtual void draw_water(Rect rect, float time, std::span<const Ripple> ripples);
    // pos is the top-left corner of the text's line box.
    virtual void draw_text(std::string_view text, Point pos, const Font& font, Color color) = 0;
    virtual void draw_text_centered(std::string_view text, Rect rect, const Font& font,
                                    Color color) = 0;
    // The size draw_text would cover.
    virtual Size measure_text(std::string_view text, const Font& font) = 0;
    // Later drawing is limited to rect, intersected with the clips in force.
    virtual void push_clip(Rect rect) = 0;
    // Undoes the latest open push_clip; none open: nothing.
    virtual void pop_clip() = 0;
    // Diagnostic for drawing that cannot be seen: one line on stderr when rect
    // lies wholly outside bounds(). The caller draws anyway.
    virtual void warn_if_out_of_bounds(Rect rect, std::string_view what);
};

// The bytes of a width × height upload (4 a pixel); none for a zero side or
// a count that does not fit in 64 bits.
std::optional<uint64_t> rgba_byte_count(uint32_t width, uint32_t height);

// Where draw_text_centered puts a text that measures `measured`: centred
// across rect, and vertically by the font size, not the measured height.
Point centered_text_position(Rect rect, Size measured, float font_size);

// The water colour of the provided draw_water.
inline constexpr Color kWaterColor{0.04f, 0.18f, 0.32f, 1.0f};

// The line warn_if_out_of_bounds writes (newline included), or nothing when
// rect touches or overlaps bounds.
std::optional<std::string> out_of_bounds_line(Rect rect, Rect bounds, std::string_view what);

}  // namespace quenta
