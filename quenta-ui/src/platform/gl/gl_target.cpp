/*
 * Implements the two places a frame can go: a window whose EGL surface is swapped, and an
 * off-screen renderbuffer attached to a framebuffer of its own, which can be read back.
 * GlContext::present calls begin_frame, draws, then calls end_frame. Both targets make their
 * EglContext current first, and the off-screen one binds its framebuffer again at every
 * begin_frame.
 */
#include "platform/gl/gl_target.hpp"

#include <GLES3/gl3.h>

#include <cstring>

#include "platform/gl/egl.hpp"

namespace quenta {

bool WindowTarget::begin_frame() {
    if (!egl_.make_current()) return false;
    // Framebuffer 0 is the window surface; another framebuffer may still be bound in this context.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

bool WindowTarget::end_frame() {
    return egl_.swap_buffers();
}

OffscreenTarget::OffscreenTarget(EglContext& egl, int width, int height)
    : egl_(egl), width_(width), height_(height) {
    // Leaves complete_ false, so ok and begin_frame answer false.
    if (width <= 0 || height <= 0 || !egl_.make_current()) return;
    glGenRenderbuffers(1, &renderbuffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer_);
    complete_ = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

OffscreenTarget::~OffscreenTarget() {
    if (!egl_.make_current()) return;
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteRenderbuffers(1, &renderbuffer_);
}

bool OffscreenTarget::begin_frame() {
    if (!complete_ || !egl_.make_current()) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    return true;
}

bool OffscreenTarget::end_frame() {
    // glFinish returns only when all drawing is done, so read_rgba sees the whole frame.
    glFinish();
    return true;
}

std::vector<std::uint8_t> OffscreenTarget::read_rgba() {
    // begin_frame makes the context current and binds this framebuffer, which glReadPixels then
    // reads from. An incomplete framebuffer gives an empty vector.
    if (!begin_frame()) return {};
    const size_t row = static_cast<size_t>(width_) * 4;
    std::vector<std::uint8_t> bottom_up(row * static_cast<size_t>(height_));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    // GL's rows start at the bottom.
    std::vector<std::uint8_t> out(bottom_up.size());
    // Row y of the output is row height - 1 - y as read; with a height of 3, output row 0 is read
    // row 2.
    for (int y = 0; y < height_; ++y) {
        std::memcpy(out.data() + static_cast<size_t>(y) * row,
                    bottom_up.data() + static_cast<size_t>(height_ - 1 - y) * row, row);
    }
    return out;
}

}  // namespace quenta
