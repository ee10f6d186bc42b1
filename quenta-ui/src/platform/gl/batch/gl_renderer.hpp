// The GL path's DrawContext: every operation becomes triangles in the
// frame's geometry; the GL context draws them all at the end of the frame in
// one pass (GlContext::present). Lives for one frame. Shapes are plain
// triangles: corners are square whatever the radius, circles have 32
// segments, nothing is anti-aliased, and clips are not applied.
#pragma once

#include <memory>

#include "platform/gl/batch/texture_store.hpp"
#include "platform/gl/batch/vertices.hpp"
#include "render/renderer.hpp"

namespace quenta {

inline constexpr int kCircleSegments = 32;

class GlRenderer final : public DrawContext {
  public:
    // `bounds` in points; the drawable's size in pixels, which also sets the
    // pixels per point that text is rasterised at.
    GlRenderer(std::shared_ptr<TextureStore> store, Rect bounds, float drawable_width,
               float drawable_height);

    const FrameGeometry& geometry() const { return geometry_; }
    float drawable_width() const { return drawable_width_; }
    float drawable_height() const { return drawable_height_; }
    Color clear_color() const { return clear_color_; }

    void push_quad(Rect rect, const QuadUvs& uvs, Color color, float rotation,
                   std::uint32_t texture) {
        geometry_.push_quad(rect, uvs, color, rotation, texture);
    }

    Rect bounds() override { return bounds_; }
    void fill_rect(Rect rect, Color color) override;
    void stroke_rect(Rect rect, Color color, float width) override;
    void fill_rounded_rect(Rect rect, Color color, float radius) override;
    void stroke_rounded_rect(Rect rect, Color color, float width, float radius) override;
    void fill_circle(Point center, float radius, Color color) override;
    void stroke_circle(Point center, float radius, Color color, float width) override;
    void draw_line(Point from, Point to, Color color, float width) override;
    uint32_t upload_texture(std::span<const uint8_t> rgba, uint32_t width,
                            uint32_t height) override;
    void draw_image(uint32_t id, Rect src, Rect dst, float rotation, Color tint) override;
    void fill_polygon(std::span<const Point> points, Color color) override;
    void stroke_polygon(std::span<const Point> points, Color color, float width) override;
    void draw_water(Rect rect, float time, std::span<const Ripple> ripples) override;
    void draw_text(std::string_view text, Point pos, const Font& font, Color color) override;
    void draw_text_centered(std::string_view text, Rect rect, const Font& font,
                            Color color) override;
    Size measure_text(std::string_view text, const Font& font) override;
    void push_clip(Rect) override {}
    void pop_clip() override {}

  private:
    // Pixels per point of the drawable; 1 when the sizes say nothing usable.
    float text_scale() const;

    std::shared_ptr<TextureStore> store_;
    FrameGeometry geometry_;
    Rect bounds_;
    float drawable_width_;
    float drawable_height_;
    Color clear_color_{0.0f, 0.0f, 0.0f, 1.0f};
};

}  // namespace quenta
