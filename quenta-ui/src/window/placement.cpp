#include "window/placement.hpp"

#include <algorithm>
#include <cmath>

namespace quenta {
namespace {

// The screen's length less what does not make a whole point, so a window
// made to fit still has whole points and draws every point as a whole square
// of pixels.
int whole_points(int screen, int scale) {
    return std::max(1, screen / scale * scale);
}

int pixels(float points, int scale) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(points) * scale)));
}

// `at` moved the least distance that puts [at, at + length) inside
// [0, screen); a length larger than the screen starts at 0.
int onto_screen(double at, int length, int screen) {
    return static_cast<int>(
        std::clamp(std::round(at), 0.0, static_cast<double>(std::max(screen - length, 0))));
}

}  // namespace

PixelRect place_window(Size size, Point origin, int scale, PixelSize screen) {
    scale = std::max(scale, 1);
    PixelRect r;
    r.width = std::min(pixels(size.width, scale), whole_points(screen.width, scale));
    r.height = std::min(pixels(size.height, scale), whole_points(screen.height, scale));
    r.x = onto_screen(static_cast<double>(origin.x) * scale, r.width, screen.width);
    r.y = onto_screen(screen.height - static_cast<double>(origin.y) * scale - r.height, r.height,
                      screen.height);
    return r;
}

PixelSize fit_min_size(Size min, int scale, PixelSize screen) {
    scale = std::max(scale, 1);
    return PixelSize{std::min(pixels(min.width, scale), whole_points(screen.width, scale)),
                     std::min(pixels(min.height, scale), whole_points(screen.height, scale))};
}

}  // namespace quenta
