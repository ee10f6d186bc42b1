/*
 * Paints the application icon with Cairo path fills in a 256-unit frame, which matches kIconSize,
 * then repacks a finished image into the _NET_WM_ICON item list. draw_quenta_icon owns the surface
 * until it returns it. net_wm_icon_data reads any ARGB32 image through straight_rgba, so the image
 * must be flushed before it is passed in.
 */
#include "platform/cairo/icon.hpp"

#include "platform/cairo/pixels.hpp"

namespace quenta {
namespace {

struct Rgba {
    double r, g, b, a;
};
constexpr Rgba kColorA{0.078, 0.078, 0.133, 1.0};  // background, spine
constexpr Rgba kColorB{0.94, 0.94, 0.98, 1.0};     // pages
constexpr Rgba kColorC{0.078, 0.078, 0.133, 0.5};  // text bars

void set_color(cairo_t* cr, Rgba c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// A rounded rectangle as the classic path that approximates each corner with
// one quarter ellipse; radius is the same in x and y.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double radius) {
    // Each arc starts where the previous side ends, going corner by corner from the bottom right.
    // cairo_arc joins the current point to the arc's start with a straight line, and those lines
    // are the four sides.
    const double pi = 3.14159265358979323846;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, pi / 2);
    cairo_arc(cr, x + radius, y + h - radius, radius, pi / 2, pi);
    cairo_arc(cr, x + radius, y + radius, radius, pi, 3 * pi / 2);
    cairo_arc(cr, x + w - radius, y + radius, radius, 3 * pi / 2, 2 * pi);
    cairo_close_path(cr);
}

void polygon(cairo_t* cr, const double (&pts)[4][2]) {
    cairo_move_to(cr, pts[0][0], pts[0][1]);
    for (int i = 1; i < 4; ++i) cairo_line_to(cr, pts[i][0], pts[i][1]);
    cairo_close_path(cr);
}

}  // namespace

IconImage draw_quenta_icon() {
    IconImage image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize));
    // On failure the IconImage releases the failed surface, and null is returned.
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_t* cr = cairo_create(image.get());
    // The geometry is given with the origin at the bottom left and y upwards.
    cairo_translate(cr, 0, kIconSize);
    // Translating down by kIconSize and then flipping y sends y=0 to the bottom row. For example,
    // y=204.8 lands 256-204.8=51.2 from the top.
    cairo_scale(cr, 1, -1);

    set_color(cr, kColorA);
    rounded_rect(cr, 0, 0, 256, 256, 40);
    cairo_fill(cr);

    set_color(cr, kColorB);
    // Each page's inner edge sits on the spine, at x 119.04 and x 136.96. That leaves a 17.92-wide
    // gap, which the spine rectangle drawn next fills from y 51.2 to 204.8.
    const double left_page[4][2] = {
        {119.04, 51.2}, {33.28, 56.32}, {23.04, 199.68}, {119.04, 204.8}};
    const double right_page[4][2] = {
        {136.96, 51.2}, {222.72, 56.32}, {232.96, 199.68}, {136.96, 204.8}};
    polygon(cr, left_page);
    cairo_fill(cr);
    polygon(cr, right_page);
    cairo_fill(cr);

    set_color(cr, kColorA);
    cairo_rectangle(cr, 119.04, 51.2, 17.92, 153.6);
    cairo_fill(cr);

    set_color(cr, kColorC);
    for (int i = 0; i < 4; ++i) {
        // The bars step up by 23.04 from 87.04, giving 87.04, 110.08, 133.12 and 156.16. The i=3
        // bar is the highest in this y-up frame, so it is nearest the image's top, and it is the
        // short one.
        double y = 87.04 + 23.04 * i;
        double width = i == 3 ? 37.312 : 67.84;
        rounded_rect(cr, 40.96, y, width, 11.52, 2);
        cairo_fill(cr);
        rounded_rect(cr, 147.2, y, width, 11.52, 2);
        cairo_fill(cr);
    }
    // The context is destroyed and the surface flushed before returning, so that all pending
    // drawing reaches the pixel data that readers see.
    cairo_destroy(cr);
    cairo_surface_flush(image.get());
    return image;
}

std::vector<unsigned long> net_wm_icon_data(cairo_surface_t* image) {
    const int w = cairo_image_surface_get_width(image);
    const int h = cairo_image_surface_get_height(image);
    const std::vector<std::uint8_t> rgba = straight_rgba(image);
    std::vector<unsigned long> out;
    out.reserve(2 + rgba.size() / 4);
    out.push_back(static_cast<unsigned long>(w));
    out.push_back(static_cast<unsigned long>(h));
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        // A fully transparent pixel is 0 whatever colour it had.
        if (rgba[i + 3] == 0) {
            out.push_back(0);
            continue;
        }
        out.push_back(static_cast<unsigned long>(rgba[i + 3]) << 24 |
                      static_cast<unsigned long>(rgba[i]) << 16 |
                      static_cast<unsigned long>(rgba[i + 1]) << 8 | rgba[i + 2]);
    }
    return out;
}

}  // namespace quenta
