/*
 * Draws the explorer state off screen into a Cairo ARGB32 image of width×scale by height×scale
 * pixels, then copies it out as 0x00RRGGBB words. The context is scaled so the renderer works in
 * points. The graphics-context scope and renderer live in an inner block, so both are destroyed
 * before cairo_destroy.
 */
#include "testing/explorer/frame.hpp"

#include <cairo.h>

#include "platform/cairo/cg_renderer.hpp"
#include "platform/cairo/graphics_context.hpp"

namespace korvel_testing {

std::vector<std::uint32_t> render_frame(korvel::Inner& state, int width, int height, int scale) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    {
        quenta::GraphicsContextScope scope(cr);
        quenta::CgRenderer renderer(
            quenta::Rect(0, 0, static_cast<float>(width), static_cast<float>(height)));
        renderer.set_backing_scale_factor(scale);
        // The state is sized in points, not pixels: for 400×300 at scale 2 it lays out at 400×300
        // and fills 800×600 pixels.
        state.size = quenta::Size{static_cast<float>(width), static_cast<float>(height)};
        state.render(renderer);
    }
    cairo_destroy(cr);
    // Cairo needs a flush before its raw pixel data is read, so that all drawing has reached
    // memory.
    cairo_surface_flush(surface);
    width *= scale;
    height *= scale;
    std::vector<std::uint32_t> out(static_cast<size_t>(width) * static_cast<size_t>(height));
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by the stride, which can be wider than width×4 bytes.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        // The alpha byte is masked off, so 0xFF336699 becomes 0x336699.
        for (int x = 0; x < width; ++x) out[static_cast<size_t>(y * width + x)] = row[x] & 0xFFFFFF;
    }
    cairo_surface_destroy(surface);
    return out;
}

}  // namespace korvel_testing
