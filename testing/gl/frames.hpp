// One frame drawn by either renderer and read back as straight R, G, B, A
// bytes, rows from the top: the GL renderer on Mesa's surfaceless EGL (no
// display, no GPU) into an off-screen framebuffer, and the Cairo renderer
// into an image. For comparing the two, and for timing them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gl/egl.hpp"
#include "platform/gl/gl_context.hpp"
#include "platform/gl/gl_target.hpp"
#include "render/renderer.hpp"

namespace korvel_testing {

using DrawFrame = std::function<void(quenta::DrawContext&)>;

// A width × height pixel frame at `scale` pixels per point: the renderer's
// bounds are width / scale × height / scale points, as in a window on a
// screen of that scale.
std::vector<std::uint8_t> cairo_frame(int width, int height, const DrawFrame& draw,
                                      double scale = 1.0);

class GlFrames {
  public:
    // Frames of width × height pixels at `scale` pixels per point, as
    // cairo_frame draws them. None when no surfaceless ES 3 context or no
    // programs can be made.
    static std::unique_ptr<GlFrames> start(int width, int height, float scale = 1.0f);
    ~GlFrames();

    // Draws a frame and presents it into the framebuffer; false when
    // present said so.
    bool draw(const DrawFrame& draw);
    std::vector<std::uint8_t> read() { return target_->read_rgba(); }
    // draw, then read; empty when present failed.
    std::vector<std::uint8_t> frame(const DrawFrame& draw);

    const std::shared_ptr<quenta::GlContext>& context() const { return context_; }
    quenta::EglContext& egl() { return *egl_; }
    quenta::OffscreenTarget& target() { return *target_; }

  private:
    GlFrames() = default;
    int width_ = 0, height_ = 0;
    float scale_ = 1.0f;
    // GL objects go before the context they live in.
    std::unique_ptr<quenta::EglContext> egl_;
    std::shared_ptr<quenta::GlContext> context_;
    std::unique_ptr<quenta::OffscreenTarget> target_;
};

// Pixels (of two frames of equal size) whose colour channels differ by more
// than `tolerance`. Alpha is not compared: windows show frames opaque.
std::size_t pixels_differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                             int tolerance);

}  // namespace korvel_testing
