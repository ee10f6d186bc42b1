// The application icon, drawn in code: a dark rounded square holding an
// open book whose two pages carry four text bars each.
#pragma once

#include <cairo.h>

#include <vector>

#include "platform/cairo/graphics_context.hpp"

namespace quenta {

inline constexpr int kIconSize = 256;

using IconImage = CairoSurface;

// A kIconSize square ARGB32 image (Cairo's premultiplied layout, rows from
// the top), or null when Cairo cannot make one.
IconImage draw_quenta_icon();

// The image in the layout of the _NET_WM_ICON property: width, height, then
// one 0xAARRGGBB item per pixel, rows from the top, colour NOT premultiplied
// by alpha. Items are longs because Xlib passes 32-bit properties as longs.
std::vector<unsigned long> net_wm_icon_data(cairo_surface_t* image);

}  // namespace quenta
