// Geometry in view points: origin at the top left, y growing downwards.
#pragma once

namespace quenta {

struct Point {
    float x = 0.0f;
    float y = 0.0f;

    constexpr bool operator==(const Point&) const = default;
};

struct Size {
    float width = 0.0f;
    float height = 0.0f;

    // Float comparison, so a size holding a NaN equals nothing, itself included.
    constexpr bool operator==(const Size&) const = default;
};

// A negative width or height is kept as given, never normalised; such a rect
// contains no point.
struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}
    constexpr Rect(float x, float y, float width, float height)
        : origin{x, y}, size{width, height} {}

    constexpr float x() const { return origin.x; }
    constexpr float y() const { return origin.y; }
    constexpr float min_x() const { return origin.x; }
    constexpr float min_y() const { return origin.y; }
    constexpr float width() const { return size.width; }
    constexpr float height() const { return size.height; }
    constexpr float max_x() const { return origin.x + size.width; }
    constexpr float max_y() const { return origin.y + size.height; }
    constexpr float mid_x() const { return origin.x + size.width / 2.0f; }
    constexpr float mid_y() const { return origin.y + size.height / 2.0f; }

    // All four edges count as inside; any NaN makes it false.
    constexpr bool contains(Point p) const {
        return min_x() <= p.x && p.x <= max_x() && min_y() <= p.y && p.y <= max_y();
    }

    constexpr bool operator==(const Rect&) const = default;
};

}  // namespace quenta
