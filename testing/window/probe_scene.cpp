/*
 * Paints one fixed test frame: a background over the whole bounds, then a rounded rectangle, a
 * stroked rectangle, a translucent circle, a line, a triangle, a clipped circle and a line of
 * text, all at fixed coordinates.
 */
#include "testing/window/probe_scene.hpp"

#include <array>

namespace korvel_testing {

using namespace quenta;

void draw_probe_scene(DrawContext& dc) {
    Rect b = dc.bounds();
    dc.fill_rect(b, Color(0.12f, 0.13f, 0.16f));
    dc.fill_rounded_rect(Rect(20, 20, 200, 120), Color(0.9f, 0.4f, 0.2f), 12);
    dc.stroke_rect(Rect(240.5f, 20.5f, 100, 60), Color(0.3f, 0.8f, 0.5f), 3);
    dc.fill_circle(Point{400, 80}, 40, Color(0.2f, 0.5f, 0.9f, 0.7f));
    dc.draw_line(Point{20, 160}, Point{460, 200}, Color(1, 1, 1), 2);
    std::array<Point, 3> tri{Point{500, 40}, Point{580, 140}, Point{470, 130}};
    dc.fill_polygon(tri, Color(0.8f, 0.8f, 0.1f));
    // Only the 120x30 strip from (20,220) to (140,250) of the radius-50 circle is painted; the pop
    // must pair with this push so the text after it is drawn unclipped.
    dc.push_clip(Rect(20, 220, 120, 30));
    dc.fill_circle(Point{80, 235}, 50, Color(0.6f, 0.2f, 0.7f));
    dc.pop_clip();
    // The text holds a non-ASCII character, so the frame also covers text beyond plain ASCII.
    dc.draw_text("Korvel \u2014 probe", Point{160, 225}, Font(FontFamily::System, 16),
                 Color(0.95f, 0.95f, 0.95f));
}

}  // namespace korvel_testing
