/*
 * Holds the GLSL ES 3.00 sources that GlContext compiles. One vertex shader is shared by both
 * programs, and its attribute locations 0, 1 and 2 must match kPosAttribute, kUvAttribute and
 * kColorAttribute.
 */
#include "platform/gl/shaders.hpp"

namespace quenta {

// With viewport_size at 800×600, pos (0, 0) maps to clip (-1, 1), the top left, and (800, 600)
// maps to (1, -1).
const char* const kVertexShaderSource = R"(#version 300 es
// Positions arrive in view points with the origin at the top left and y
// growing downwards; clip space has its origin in the middle and y upwards.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
uniform vec2 viewport_size;
out vec2 v_uv;
out vec4 v_color;
void main() {
    vec2 clip = vec2(pos.x / viewport_size.x * 2.0 - 1.0, 1.0 - pos.y / viewport_size.y * 2.0);
    gl_Position = vec4(clip, 0.0, 1.0);
    v_uv = uv;
    v_color = color;
}
)";

// Colour batches draw the interpolated vertex colour as it is.
const char* const kColorFragmentSource = R"(#version 300 es
precision mediump float;
in vec2 v_uv;
in vec4 v_color;
out vec4 frag_color;
void main() {
    frag_color = v_color;
}
)";

// A white vertex colour shows the texture unchanged; other colours tint it and scale its alpha.
const char* const kTexturedFragmentSource = R"(#version 300 es
precision mediump float;
uniform sampler2D tex;
in vec2 v_uv;
in vec4 v_color;
out vec4 frag_color;
void main() {
    frag_color = texture(tex, v_uv) * v_color;
}
)";

}  // namespace quenta
