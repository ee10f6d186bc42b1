/*
 * Draws one frame either with the Cairo renderer into an ARGB32 image or with the GL renderer into
 * an off-screen target on a surfaceless EGL context, and returns its bytes for comparison.
 * GlFrames::start builds the EGL context, the GL context and the target in turn, and gives null
 * when any step fails. Later draw and frame calls reuse those objects for every frame.
 */
#include "testing/gl/frames.hpp"

#include <cairo.h>

#include <cstdlib>

#include "platform/cairo/cg_renderer.hpp"
#include "platform/cairo/graphics_context.hpp"
#include "platform/cairo/pixels.hpp"
#include "platform/gl/batch/gl_renderer.hpp"

namespace korvel_testing {

std::vector<std::uint8_t> cairo_frame(int width, int height, const DrawFrame& draw, double scale) {
    quenta::CairoSurface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    cairo_t* cr = cairo_create(image.get());
    // Scaling cr first lets the renderer work in points: 200 pixels at scale 2 give bounds of 100
    // points.
    cairo_scale(cr, scale, scale);
    {
        // The braces end the scope and the renderer while cr still exists.
        quenta::GraphicsContextScope scope(cr);
        quenta::CgRenderer renderer(
            quenta::Rect(0, 0, float(width / scale), float(height / scale)));
        renderer.set_backing_scale_factor(scale);
        draw(renderer);
    }
    cairo_destroy(cr);
    // Flushing makes pending drawing reach the image's memory before straight_rgba reads it.
    cairo_surface_flush(image.get());
    return quenta::straight_rgba(image.get());
}

std::unique_ptr<GlFrames> GlFrames::start(int width, int height, float scale) {
    std::unique_ptr<GlFrames> frames(new GlFrames());
    frames->width_ = width;
    frames->height_ = height;
    frames->scale_ = scale;
    frames->egl_ = quenta::EglContext::surfaceless();
    if (!frames->egl_) return nullptr;
    frames->context_ = quenta::GlContext::create();
    if (!frames->context_) return nullptr;
    frames->target_ = std::make_unique<quenta::OffscreenTarget>(*frames->egl_, width, height);
    if (!frames->target_->ok()) return nullptr;
    return frames;
}

GlFrames::~GlFrames() {
    // Making the context current lets the target and context release their GL objects in it; egl_
    // itself goes last, as the first-declared member.
    if (egl_) egl_->make_current();
    target_.reset();
    context_.reset();
}

bool GlFrames::draw(const DrawFrame& draw) {
    // The bounds are in points and the last two arguments are in pixels.
    quenta::GlRenderer renderer(context_,
                                quenta::Rect(0, 0, float(width_) / scale_, float(height_) / scale_),
                                float(width_), float(height_));
    draw(renderer);
    return context_->present(std::move(renderer), *target_);
}

std::vector<std::uint8_t> GlFrames::frame(const DrawFrame& draw) {
    if (!this->draw(draw)) return {};
    return read();
}

std::size_t pixels_differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                             int tolerance) {
    std::size_t n = 0;
    // The loop steps one RGBA pixel at a time, stops at the shorter vector and skips alpha. With
    // tolerance 2, channels of 10 and 13 count the pixel once.
    for (std::size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            if (std::abs(int(a[i + c]) - int(b[i + c])) > tolerance) {
                ++n;
                break;
            }
        }
    }
    return n;
}

}  // namespace korvel_testing
