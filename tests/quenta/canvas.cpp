/*
 * Backs renderer tests with an ARGB32 Cairo image surface and its context, painted opaque white on
 * creation and destroyed with the Canvas. Pixel reads go through at, which flushes the surface and
 * undoes Cairo's premultiplied alpha; same_pixels, inked and ink_box scan the canvas through it
 * pixel by pixel, comparing against white or another canvas.
 */
#include "tests/quenta/canvas.hpp"

#include <algorithm>
#include <cstdlib>

namespace quenta::test {

void PrintTo(const Rgba& p, std::ostream* os) {
    *os << "rgba(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

// Scales to 16 bits with rounding, then truncates to 8: for 0.32 that is (20971.2 + 0.5) / 256 =
// 81.92, giving 81 where round(0.32 × 255) would give 82.
int cairo_byte(double c) {
    return static_cast<int>((c * 65535.0 + 0.5) / 256.0);
}

Canvas::Canvas(int width, int height)
    : width_(width),
      height_(height),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
      cr_(cairo_create(surface_)) {
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
}

Canvas::~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

Rgba Canvas::at(int x, int y) const {
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    const uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    const int a = int(p >> 24);
    // Undoes premultiplication with rounding: alpha 128 and stored 64 give (64 × 255 + 64) / 128 =
    // 128; zero alpha yields 0 rather than dividing by zero.
    auto un = [a](uint32_t c) { return a == 0 ? 0 : int((c * 255 + a / 2) / a); };
    return Rgba{un((p >> 16) & 0xff), un((p >> 8) & 0xff), un(p & 0xff), a};
}

bool Canvas::same_pixels(const Canvas& other) const {
    for (int y = 0; y < std::min(height_, other.height_); ++y) {
        for (int x = 0; x < std::min(width_, other.width_); ++x) {
            if (!(at(x, y) == other.at(x, y))) return false;
        }
    }
    // Only the overlapping area is compared pixel by pixel; canvases of different sizes never
    // count as the same.
    return width_ == other.width_ && height_ == other.height_;
}

int Canvas::inked() const {
    int n = 0;
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) n += !(at(x, y) == kWhite);
    }
    return n;
}

std::string Canvas::ink_box() const {
    int x0 = width_, y0 = height_, x1 = -1, y1 = -1;
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            if (at(x, y) == kWhite) continue;
            x0 = std::min(x0, x), y0 = std::min(y0, y);
            x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    }
    if (x1 < 0) return "";
    return std::to_string(x0) + "," + std::to_string(y0) + "-" + std::to_string(x1) + "," +
           std::to_string(y1);
}

bool near(Rgba a, Rgba b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

}  // namespace quenta::test
