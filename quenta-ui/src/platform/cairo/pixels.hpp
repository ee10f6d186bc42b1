// Reading Cairo images back: their pixels are premultiplied native-endian
// 32-bit ARGB words, while textures, icons and tests want straight bytes.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <vector>

namespace quenta {

// Every pixel of an ARGB32 image as straight (not premultiplied) R, G, B, A
// bytes, rows from the top, no padding. The image must be flushed.
std::vector<std::uint8_t> straight_rgba(cairo_surface_t* image);

}  // namespace quenta
