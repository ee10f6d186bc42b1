// Xlib's headers stay out: its macros (None, Status, Bool) would clash with
// the toolkit's names, and the window only needs passing through.
#define EGL_NO_X11
#include "platform/gl/egl.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <string_view>
#include <vector>

namespace quenta {
namespace {

// Splits the space-separated list into tokens and compares each whole token, so a name that is
// only a prefix of a listed one, such as EGL_KHR_surfaceless against EGL_KHR_surfaceless_context,
// does not match. A null list, as eglQueryString gives on failure, answers false.
bool has_extension(const char* list, const char* name) {
    if (!list) return false;
    const std::string_view all(list), wanted(name);
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(' ', at);
        if (end == std::string_view::npos) end = all.size();
        if (all.substr(at, end - at) == wanted) return true;
        // Steps past the space. After the last token, end equals the size, so at becomes size + 1
        // and the loop ends.
        at = end + 1;
    }
    return false;
}

// Initialised displays are never terminated: the same native display gives
// the same EGLDisplay to every caller in the process, and terminating it
// would pull it away from the others.
EGLDisplay initialised_display(EGLenum platform, void* native) {
    EGLDisplay display = eglGetPlatformDisplay(platform, native, nullptr);
    if (display == EGL_NO_DISPLAY) return EGL_NO_DISPLAY;
    EGLint major = 0, minor = 0;
    // eglInitialize is what reports the version, so the check below can only follow it.
    if (!eglInitialize(display, &major, &minor)) return EGL_NO_DISPLAY;
    // eglGetPlatformDisplay and ES 3 contexts by version number are EGL 1.5.
    if (major < 1 || (major == 1 && minor < 5)) return EGL_NO_DISPLAY;
    // The bound API is per-thread EGL state; binding OpenGL ES here makes a later eglCreateContext
    // on this thread make an ES context.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) return EGL_NO_DISPLAY;
    return display;
}

EGLContext es3_context(EGLDisplay display, EGLConfig config) {
    // Asks for ES 3.0 by version number; the config must carry EGL_OPENGL_ES3_BIT, which both
    // callers request.
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0,
                                 EGL_NONE};
    return eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
}

}  // namespace

std::unique_ptr<EglContext> EglContext::surfaceless() {
    // Platform extensions are client extensions, so they are listed by querying EGL_NO_DISPLAY
    // before any display exists.
    if (!has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS),
                       "EGL_MESA_platform_surfaceless")) {
        return nullptr;
    }
    EGLDisplay display = initialised_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) return nullptr;
    // Needed because make_current passes EGL_NO_SURFACE for a context that has no window surface.
    if (!has_extension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
        return nullptr;
    }
    // Window surfaces are what configs offer by default; this platform has
    // none, only pbuffers.
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE,
                             EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // Only the first config that EGL ranks is asked for; a count below 1 means none matched.
    if (!eglChooseConfig(display, wanted, &config, 1, &count) || count < 1) return nullptr;
    EGLContext context = es3_context(display, config);
    if (context == EGL_NO_CONTEXT) return nullptr;
    std::unique_ptr<EglContext> egl(new EglContext());
    egl->display_ = display;
    egl->context_ = context;
    // On failure egl is dropped and its destructor destroys the context; the display stays
    // initialised.
    if (!egl->make_current()) return nullptr;
    return egl;
}

std::unique_ptr<EglContext> EglContext::for_x11_window(void* x_display, std::uint64_t window,
                                                       std::uint64_t visual_id, bool vsync) {
    EGLDisplay display = initialised_display(EGL_PLATFORM_X11_KHR, x_display);
    if (display == EGL_NO_DISPLAY) return nullptr;
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE,
                             EGL_OPENGL_ES3_BIT,
                             EGL_SURFACE_TYPE,
                             EGL_WINDOW_BIT,
                             EGL_RED_SIZE,
                             8,
                             EGL_GREEN_SIZE,
                             8,
                             EGL_BLUE_SIZE,
                             8,
                             EGL_NONE};
    EGLint count = 0;
    // The first call only counts the matching configs, so the vector can be sized for the second
    // call to fill.
    if (!eglChooseConfig(display, wanted, nullptr, 0, &count) || count < 1) return nullptr;
    std::vector<EGLConfig> configs(static_cast<size_t>(count));
    if (!eglChooseConfig(display, wanted, configs.data(), count, &count) || count < 1) {
        return nullptr;
    }
    // A config of the window's own visual draws into it without conversion;
    // the first one is what EGL ranks best otherwise.
    EGLConfig config = configs[0];
    for (EGLint i = 0; i < count; ++i) {
        EGLint visual = 0;
        if (eglGetConfigAttrib(display, configs[static_cast<size_t>(i)], EGL_NATIVE_VISUAL_ID,
                               &visual) &&
            static_cast<std::uint64_t>(visual) == visual_id) {
            config = configs[static_cast<size_t>(i)];
            break;
        }
    }
    // The X11 platform takes a pointer to the window's XID held as an unsigned long, not the value
    // itself.
    unsigned long native_window = static_cast<unsigned long>(window);
    EGLSurface surface = eglCreatePlatformWindowSurface(display, config, &native_window, nullptr);
    if (surface == EGL_NO_SURFACE) return nullptr;
    EGLContext context = es3_context(display, config);
    // The surface has no owner yet, so it is destroyed here before giving up.
    if (context == EGL_NO_CONTEXT) {
        eglDestroySurface(display, surface);
        return nullptr;
    }
    std::unique_ptr<EglContext> egl(new EglContext());
    egl->display_ = display;
    egl->context_ = context;
    egl->surface_ = surface;
    // From here on, the destructor frees the surface and the context if making them current fails.
    if (!egl->make_current()) return nullptr;
    // The swap interval applies to the surface current on this thread, so it can only be set after
    // make_current.
    eglSwapInterval(display, vsync ? 1 : 0);
    return egl;
}

EglContext::~EglContext() {
    // EGL only marks a current context for deletion. Releasing it first on this thread lets the
    // surface and the context go at once.
    if (eglGetCurrentContext() == context_) {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surface_) eglDestroySurface(display_, surface_);
    eglDestroyContext(display_, context_);
}

bool EglContext::make_current() {
    EGLSurface surface = surface_ ? surface_ : EGL_NO_SURFACE;
    // Skips eglMakeCurrent when this context and its draw surface are already current on this
    // thread, as they usually are at each begin_frame.
    if (eglGetCurrentContext() == context_ && eglGetCurrentSurface(EGL_DRAW) == surface) {
        return true;
    }
    return eglMakeCurrent(display_, surface, surface, context_) == EGL_TRUE;
}

bool EglContext::swap_buffers() {
    // A surfaceless context has no buffer to swap, so the answer is false without calling EGL.
    return surface_ && eglSwapBuffers(display_, surface_) == EGL_TRUE;
}

}  // namespace quenta
