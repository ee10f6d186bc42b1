// Where a new window goes on the screen, in the screen's pixels. The
// description asks for a content size in points and an origin counted from
// the bottom left of the screen; on a screen too small for that at the
// desktop's scale (a 1000 × 700-point window is 2000 × 1400 pixels at two
// pixels a point, taller than a 1080-pixel screen), the window is made to
// fit: first its size, down to the screen in whole points, then its
// position, moved only as far as needed to bring it onto the screen. The
// minimum size stays as asked while the screen can hold it, and shrinks to
// the screen otherwise, so the window manager never holds the window larger
// than the screen.
#pragma once

#include "types/geometry.hpp"

namespace quenta {

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

// Top-left origin, y downwards, as X counts.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The window for a content `size` at `origin` (points, bottom-left origin)
// on a screen of `screen` pixels with `scale` pixels per point (1 or more).
// A length is at least one pixel.
PixelRect place_window(Size size, Point origin, int scale, PixelSize screen);

// The minimum size for the window manager: `min` (points) in pixels, no
// larger than the screen holds in whole points.
PixelSize fit_min_size(Size min, int scale, PixelSize screen);

}  // namespace quenta
