// Colours as four 32-bit floats, straight (not premultiplied) alpha.
#pragma once

namespace quenta {

// r, g, b, a, nominally in 0..1. The type never clamps: a renderer decides what
// an out-of-range component means.
struct Color {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 1.0f;

    constexpr Color() = default;
    // Opaque.
    constexpr Color(float red, float green, float blue) : r(red), g(green), b(blue), a(1.0f) {}
    constexpr Color(float red, float green, float blue, float alpha)
        : r(red), g(green), b(blue), a(alpha) {}

    constexpr Color with_alpha(float alpha) const { return Color(r, g, b, alpha); }

    // Field by field, as floats.
    constexpr bool operator==(const Color&) const = default;
};

}  // namespace quenta
