// A DrawContext that draws nothing and records every call, for checking what
// an application or a provided operation asks a renderer to do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "render/renderer.hpp"

namespace korvel_testing {

struct DrawCall {
    std::string op;                     // the operation's name: "fill_rect", "draw_text", …
    quenta::Rect rect;                  // rect, dst, or the clip
    quenta::Rect src;                   // draw_image
    quenta::Point from, to;             // draw_line; from is also a circle's centre, text's pos
    std::vector<quenta::Point> points;  // polygons
    quenta::Color color;                // tint for draw_image
    float width = 0.0f;                 // line width
    float radius = 0.0f;                // corner or circle radius
    float rotation = 0.0f;
    uint32_t id = 0;  // draw_image
    std::string text;
    std::optional<quenta::Font> font;
};

class RecordingDrawContext : public quenta::DrawContext {
  public:
    explicit RecordingDrawContext(quenta::Rect bounds = quenta::Rect(0, 0, 800, 600))
        : bounds_(bounds) {}

    std::vector<DrawCall> calls;
    // Every upload_texture's pixels, in id order.
    std::vector<std::vector<uint8_t>> textures;
    // Measures text; by default 0.55 × size per UTF-8 character by 1.2 × size.
    std::function<quenta::Size(std::string_view, const quenta::Font&)> measure;

    // The calls whose op is op, in order.
    std::vector<DrawCall> calls_of(std::string_view op) const;
    void set_bounds(quenta::Rect bounds) { bounds_ = bounds; }

    quenta::Rect bounds() override { return bounds_; }
    void fill_rect(quenta::Rect rect, quenta::Color color) override;
    void stroke_rect(quenta::Rect rect, quenta::Color color, float width) override;
    void fill_rounded_rect(quenta::Rect rect, quenta::Color color, float radius) override;
    void stroke_rounded_rect(quenta::Rect rect, quenta::Color color, float width,
                             float radius) override;
    void fill_circle(quenta::Point center, float radius, quenta::Color color) override;
    void stroke_circle(quenta::Point center, float radius, quenta::Color color,
                       float width) override;
    void draw_line(quenta::Point from, quenta::Point to, quenta::Color color, float width) override;
    uint32_t upload_texture(std::span<const uint8_t> rgba, uint32_t width,
                            uint32_t height) override;
    void draw_image(uint32_t id, quenta::Rect src, quenta::Rect dst, float rotation,
                    quenta::Color tint) override;
    void fill_polygon(std::span<const quenta::Point> points, quenta::Color color) override;
    void stroke_polygon(std::span<const quenta::Point> points, quenta::Color color,
                        float width) override;
    void draw_text(std::string_view text, quenta::Point pos, const quenta::Font& font,
                   quenta::Color color) override;
    void draw_text_centered(std::string_view text, quenta::Rect rect, const quenta::Font& font,
                            quenta::Color color) override;
    quenta::Size measure_text(std::string_view text, const quenta::Font& font) override;
    void push_clip(quenta::Rect rect) override;
    void pop_clip() override;

  private:
    DrawCall& record(const char* op);

    quenta::Rect bounds_;
};

}  // namespace korvel_testing
