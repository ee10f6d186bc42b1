/*
 * Converts Cairo's premultiplied ARGB32 words into straight RGBA bytes. It walks each row through
 * the image's stride and divides each colour channel by alpha with rounding.
 */
#include "platform/cairo/pixels.hpp"

#include <cstddef>

namespace quenta {

std::vector<std::uint8_t> straight_rgba(cairo_surface_t* image) {
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) *
                                  static_cast<std::size_t>(height) * 4);
    // Without pixel data, the zero-filled buffer of the full size is returned.
    if (!data) return out;
    std::uint8_t* o = out.data();
    for (int y = 0; y < height; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * std::size_t(stride));
        for (int x = 0; x < width; ++x, o += 4) {
            const std::uint32_t p = row[x];
            const std::uint32_t a = p >> 24;
            auto straight = [a](std::uint32_t c) {
                // The rounded division undoes premultiplication. For example, c=64 and a=128 give
                // (16320+64)/128=128. Alpha 0 gives 0.
                return static_cast<std::uint8_t>(a == 0 ? 0 : (c * 255 + a / 2) / a);
            };
            o[0] = straight((p >> 16) & 0xFF);
            o[1] = straight((p >> 8) & 0xFF);
            o[2] = straight(p & 0xFF);
            o[3] = static_cast<std::uint8_t>(a);
        }
    }
    return out;
}

}  // namespace quenta
