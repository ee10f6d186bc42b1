/*
 * Appends quads and triangles to one vertex list and groups consecutive vertices that share a
 * texture into batches, so a run of same-texture draws costs a single batch.
 */
#include "platform/gl/batch/vertices.hpp"

#include <cmath>

namespace quenta {

void FrameGeometry::push_quad(Rect rect, const QuadUvs& uvs, Color color, float rotation,
                              std::uint32_t texture) {
    const Point c{rect.x() + rect.width() * 0.5f, rect.y() + rect.height() * 0.5f};
    const float hw = rect.width() * 0.5f;
    const float hh = rect.height() * 0.5f;
    const float s = std::sin(rotation);
    const float k = std::cos(rotation);
    const Point offsets[4] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    Vertex corners[4];
    for (int i = 0; i < 4; ++i) {
        const Point o = offsets[i];
        // Each corner offset is rotated about the centre by the standard 2D rotation, so rotation
        // 0 leaves the offsets unchanged.
        corners[i] = Vertex{{c.x + o.x * k - o.y * s, c.y + o.x * s + o.y * k}, uvs[i], color};
    }
    const std::size_t first = vertices_.size();
    // The two triangles share the 0–2 diagonal: top-left, top-right, bottom-right, then top-left,
    // bottom-right, bottom-left.
    for (int i : {0, 1, 2, 0, 2, 3}) vertices_.push_back(corners[i]);
    add_to_batches(first, 6, texture);
}

void FrameGeometry::push_triangle(Point a, Point b, Point c, Color color) {
    const std::size_t first = vertices_.size();
    for (Point p : {a, b, c}) vertices_.push_back(Vertex{p, Point{}, color});
    // Triangles use texture 0, so they merge with plain-colour quads but never with textured runs.
    add_to_batches(first, 3, 0);
}

void FrameGeometry::add_to_batches(std::size_t first, std::uint32_t added, std::uint32_t texture) {
    if (!batches_.empty()) {
        Batch& last = batches_.back();
        // The end check keeps each batch one contiguous vertex range. Because vertices are only
        // appended, it holds whenever the last batch came from the previous push.
        if (last.texture == texture && std::size_t{last.start} + last.count == first) {
            last.count += added;
            return;
        }
    }
    batches_.push_back(Batch{static_cast<std::uint32_t>(first), added, texture});
}

}  // namespace quenta
