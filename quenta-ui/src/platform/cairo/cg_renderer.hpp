// The window's renderer: DrawContext drawn with Cairo (shapes, clips, images)
// and Pango (text) into the current graphics context of this thread (see
// graphics_context.hpp). Main thread only; made at the view's first paint and
// kept for the run.
#pragma once

#include <cairo.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/cairo/fonts.hpp"
#include "platform/cairo/graphics_context.hpp"
#include "render/renderer.hpp"
#include "render/renderer_factory.hpp"

namespace quenta {

// The rect of the circle's bounding square.
Rect rect_for_circle(Point center, float radius);

class CgRenderer final : public DrawContext {
  public:
    explicit CgRenderer(Rect bounds);

    // A new paint: new bounds, and the clips of the previous paint forgotten
    // without touching any context (the previous paint's context is gone).
    void set_bounds(Rect bounds);

    // Device pixels per view point, to which text corners snap. Values that
    // are not finite and positive count as 1, as does never setting one.
    void set_backing_scale_factor(double scale) { scale_ = scale; }
    double backing_scale_factor() const;

    // The cached description for font; null when no font can be made for it
    // (that answer is cached too). Owned by the cache.
    const PangoFontDescription* cached_font(const Font& font);
    size_t cached_font_count() const { return fonts_.size(); }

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
    void draw_text(std::string_view text, Point pos, const Font& font, Color color) override;
    void draw_text_centered(std::string_view text, Rect rect, const Font& font,
                            Color color) override;
    Size measure_text(std::string_view text, const Font& font) override;
    void push_clip(Rect rect) override;
    void pop_clip() override;

    // Runs step with the current context between a save and a restore; without
    // a usable context the step is dropped.
    static void with_graphics(const std::function<void(cairo_t*)>& step);

  private:
    struct Clip {
        Rect rect;
        uint64_t saved_in = 0;  // graphics scope whose state was saved; 0: none
    };

    std::vector<Clip> clips_;
    std::map<FullFontKey, FontDescription> fonts_;
    TextContext measure_context_;
    std::vector<CairoSurface> textures_;  // id k is element k - 1
    Rect bounds_;
    double scale_ = 1.0;
};

// Makes the window's CgRenderer at the first paint and gives it the bounds of
// every later one. The renderers snap text to the pixels of a screen with
// `backing_scale` device pixels per point, the scale the window's frame is
// drawn at.
class CgRendererFactory final : public RendererFactory {
  public:
    explicit CgRendererFactory(double backing_scale = 1.0) : scale_(backing_scale) {}
    std::unique_ptr<DrawContext> create(Rect bounds) override;
    void reuse(DrawContext& renderer, Rect bounds) override;

  private:
    double scale_;
};

}  // namespace quenta
