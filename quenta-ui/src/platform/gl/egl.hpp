// One EGL display with one OpenGL ES 3 context for the GL path: either on
// Mesa's surfaceless platform (no display server, no GPU needed: llvmpipe
// draws) or on an X11 window. No EGL or X11 header leaks out of here, so
// the callers' own names stay clear of Xlib's macros.
#pragma once

#include <cstdint>
#include <memory>

namespace quenta {

class EglContext {
  public:
    // Without a window; frames go to an OffscreenTarget. None when EGL, the
    // surfaceless platform or an ES 3 context is missing.
    static std::unique_ptr<EglContext> surfaceless();
    // On `window` of `x_display` (an Xlib Display*), with a config whose
    // native visual is `visual_id` when there is one. vsync: swap interval 1,
    // else 0. None when EGL, the X11 platform or an ES 3 context is missing.
    static std::unique_ptr<EglContext> for_x11_window(void* x_display, std::uint64_t window,
                                                      std::uint64_t visual_id, bool vsync);
    ~EglContext();
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

    // Makes the context (and its window surface, if any) current on this
    // thread.
    bool make_current();
    // Shows the window surface's back buffer; false without a window.
    bool swap_buffers();

  private:
    EglContext() = default;
    void* display_ = nullptr;  // EGLDisplay
    void* context_ = nullptr;  // EGLContext
    void* surface_ = nullptr;  // EGLSurface; null when surfaceless
};

}  // namespace quenta
