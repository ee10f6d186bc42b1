// Where a GL frame goes: an X11 window's EGL surface, or an off-screen
// framebuffer that can be read back (tests, benchmarks).
#pragma once

#include <cstdint>
#include <vector>

namespace quenta {

class EglContext;

class GlTarget {
  public:
    virtual ~GlTarget() = default;
    // Makes the target's context current with its framebuffer bound for
    // drawing; false when there is nothing to draw into now.
    virtual bool begin_frame() = 0;
    // Shows the finished frame; false when that failed.
    virtual bool end_frame() = 0;
};

// The window surface of `egl`; frames are shown by swapping buffers.
class WindowTarget final : public GlTarget {
  public:
    explicit WindowTarget(EglContext& egl) : egl_(egl) {}
    bool begin_frame() override;
    bool end_frame() override;

  private:
    EglContext& egl_;
};

// A width × height RGBA8 framebuffer of its own in `egl`'s context, which
// must stay alive as long as the target.
class OffscreenTarget final : public GlTarget {
  public:
    OffscreenTarget(EglContext& egl, int width, int height);
    ~OffscreenTarget() override;
    OffscreenTarget(const OffscreenTarget&) = delete;
    OffscreenTarget& operator=(const OffscreenTarget&) = delete;

    // False when the framebuffer could not be made.
    bool ok() const { return complete_; }
    bool begin_frame() override;
    // Waits until the frame is drawn.
    bool end_frame() override;
    // The last frame as straight R, G, B, A bytes, rows from the top.
    std::vector<std::uint8_t> read_rgba();
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    EglContext& egl_;
    int width_;
    int height_;
    unsigned framebuffer_ = 0;
    unsigned renderbuffer_ = 0;
    bool complete_ = false;
};

}  // namespace quenta
