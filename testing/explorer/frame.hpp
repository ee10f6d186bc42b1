// The explorer's frame for a given state, drawn off screen by the window's
// own renderer, so a screenshot of the real window can be compared with it
// pixel for pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "src/app/inner.hpp"

namespace korvel_testing {

// Every pixel as 0x00RRGGBB, row by row, of a width × height-point frame on
// a screen with `scale` pixels per point: width × scale pixels a row.
std::vector<std::uint32_t> render_frame(korvel::Inner& state, int width, int height, int scale = 1);

}  // namespace korvel_testing
