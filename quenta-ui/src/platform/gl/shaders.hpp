// The GL renderer's programs, compiled at run time from GLSL ES 3.00: one
// vertex shader and two fragment shaders (plain colour, and a texture
// multiplied by the colour).
#pragma once

namespace quenta {

// Attribute locations of Vertex's fields.
inline constexpr unsigned kPosAttribute = 0;
inline constexpr unsigned kUvAttribute = 1;
inline constexpr unsigned kColorAttribute = 2;

extern const char* const kVertexShaderSource;
extern const char* const kColorFragmentSource;
extern const char* const kTexturedFragmentSource;

}  // namespace quenta
