// A frame of the GL renderer on the CPU: triangles of coloured or textured
// vertices, grouped into batches that each draw with one texture. Nothing
// here talks to GL; the GL side uploads the lists as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "types/color.hpp"
#include "types/geometry.hpp"

namespace quenta {

// The layout the vertex shader reads: 32 bytes, no padding.
struct Vertex {
    Point pos;    // view points, origin top left, y down
    Point uv;     // 0..1 across the texture, origin top left
    Color color;  // straight alpha
};
static_assert(sizeof(Vertex) == 32, "the shader reads 32-byte vertices");
static_assert(offsetof(Vertex, uv) == 8 && offsetof(Vertex, color) == 16);

// A run of whole triangles drawn with one texture (0: plain colour).
struct Batch {
    std::uint32_t start = 0;  // first vertex
    std::uint32_t count = 0;  // a multiple of 3
    std::uint32_t texture = 0;
    constexpr bool operator==(const Batch&) const = default;
};

// Texture coordinates of a quad's corners: top-left, top-right,
// bottom-right, bottom-left.
using QuadUvs = std::array<Point, 4>;
inline constexpr QuadUvs kNoUvs{};

class FrameGeometry {
  public:
    // The rect turned by `rotation` radians about its centre (positive turns
    // clockwise in the y-down view), as two triangles.
    void push_quad(Rect rect, const QuadUvs& uvs, Color color, float rotation,
                   std::uint32_t texture);
    // One untextured triangle.
    void push_triangle(Point a, Point b, Point c, Color color);

    const std::vector<Vertex>& vertices() const { return vertices_; }
    const std::vector<Batch>& batches() const { return batches_; }

  private:
    // Files the `added` vertices just appended under `texture`: they join the
    // last batch when it has that texture and ends where they begin.
    void add_to_batches(std::size_t first, std::uint32_t added, std::uint32_t texture);

    std::vector<Vertex> vertices_;
    std::vector<Batch> batches_;
};

}  // namespace quenta
