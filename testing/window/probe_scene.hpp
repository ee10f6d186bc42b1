// The frame the window probe paints: a few shapes, a clip and a line of text
// at fixed places, so a screenshot of the probe's window can be compared with
// the same frame rendered off screen.
#pragma once

#include "render/renderer.hpp"

namespace korvel_testing {

void draw_probe_scene(quenta::DrawContext& dc);

}  // namespace korvel_testing
