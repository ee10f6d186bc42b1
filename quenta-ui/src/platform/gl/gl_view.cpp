/*
 * Runs the GL view. tick takes the published application and GPU state, resizes the app when the
 * host's size changed, and hands it the events queued since the last tick. It then has the app
 * draw into a fresh GlRenderer and presents that through the shared GlContext. Each input handler
 * only appends an event to AppInner's queue. All handlers and tick share one thread-local flag, so
 * a handler reached from inside another on the same thread returns at once.
 */
#include "platform/gl/gl_view.hpp"

#include <cstdio>
#include <cstdlib>

#include "window/keys.hpp"

namespace quenta {
namespace gl {

std::atomic<AppInner*> APP_PTR{nullptr};
std::atomic<GlInner*> GL_PTR{nullptr};

namespace {

[[noreturn]] void stop_with(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

}  // namespace

GlInner* make_gl_inner(std::unique_ptr<EglContext> egl) {
    // Both failures end the process, because the GL view cannot run without a context.
    if (!egl) stop_with(kNoDeviceMessage);
    // GlContext::create needs a current context, so the EGL context is made current first.
    std::shared_ptr<GlContext> context = egl->make_current() ? GlContext::create() : nullptr;
    if (!context) stop_with(kContextFailedMessage);
    auto* inner = new GlInner();
    // The target keeps a reference to *egl. The EglContext lives on the heap, so moving the
    // unique_ptr into inner next leaves that reference valid.
    inner->target = std::make_unique<WindowTarget>(*egl);
    inner->egl = std::move(egl);
    inner->context = std::move(context);
    return inner;
}

}  // namespace gl

namespace {

thread_local bool IN_GL_HANDLER = false;

float seconds_between(MonoClock::time_point from, MonoClock::time_point to) {
    return std::chrono::duration<float>(to - from).count();
}

}  // namespace

void GlGameView::tick() {
    auto guard = HandlerGuard::try_enter(IN_GL_HANDLER);
    if (!guard) return;
    gl::AppInner* inner = app_ptr_.load();
    gl::GlInner* gpu = gl_ptr_.load();
    if (!inner || !gpu) return;

    const Size size = host_.view_size();
    const double scale = host_.backing_scale();
    // The first tick resizes whenever the host's size is not 0 × 0, which is the starting size.
    if (!(size == inner->size)) {
        inner->size = size;
        inner->app->resize(size.width, size.height);
    }

    const MonoClock::time_point now = host_.now();
    UpdateContext ctx;
    ctx.dt = seconds_between(inner->last_frame, now);
    inner->last_frame = now;
    // Pre-increment, so the first tick's frame is 1.
    ctx.frame = ++inner->frame;
    ctx.time = seconds_between(inner->start, now);
    ctx.events = std::move(inner->events);
    // A moved-from vector has no guaranteed contents; clearing it makes sure the queue is empty
    // for the next tick.
    inner->events.clear();
    inner->app->update(ctx);

    // Bounds are in view points and the drawable is in device pixels: an 800 × 600 view at scale 2
    // gives a 1600 × 1200 drawable.
    GlRenderer frame(gpu->context, Rect(0.0f, 0.0f, size.width, size.height),
                     static_cast<float>(size.width * scale),
                     static_cast<float>(size.height * scale));
    inner->app->draw(frame);
    gpu->context->present(std::move(frame), *gpu->target);
}

void GlGameView::queue(Event event) {
    // Events that arrive before the state is published are dropped.
    if (gl::AppInner* inner = app_ptr_.load()) inner->events.push_back(std::move(event));
}

void GlGameView::mouse_down(Point p) {
    auto guard = HandlerGuard::try_enter(IN_GL_HANDLER);
    if (!guard) return;
    gl::AppInner* inner = app_ptr_.load();
    if (!inner) return;
    // Storing the press point makes the first drag's delta start from it: a press at (10, 10) and
    // a drag to (14, 7) give dx 4 and dy -3.
    inner->last_mouse = p;
    queue(Event::MouseDown{p.x, p.y, MouseButton::Left, 1});
}

void GlGameView::mouse_dragged(Point p) {
    auto guard = HandlerGuard::try_enter(IN_GL_HANDLER);
    if (!guard) return;
    gl::AppInner* inner = app_ptr_.load();
    if (!inner) return;
    const float dx = p.x - inner->last_mouse.x;
    const float dy = p.y - inner->last_mouse.y;
    inner->last_mouse = p;
    queue(Event::MouseDrag{p.x, p.y, dx, dy});
}

void GlGameView::mouse_up(Point p) {
    auto guard = HandlerGuard::try_enter(IN_GL_HANDLER);
    if (guard) queue(Event::MouseUp{p.x, p.y});
}

void GlGameView::mouse_moved(Point p) {
    auto guard = HandlerGuard::try_enter(IN_GL_HANDLER);
    if (guard) queue(Event::MouseMove{p.x, p.y});
}

void GlGameView::scroll_wheel(float dx, float dy, Point p) {
    auto guard = HandlerGuard::try_enter(IN_GL_HANDLER);
    if (guard) queue(Event::Scroll{dx, dy, p.x, p.y});
}

void GlGameView::key_down(const KeyInput& press) {
    queue_key(press, true);
}

void GlGameView::key_up(const KeyInput& release) {
    queue_key(release, false);
}

void GlGameView::queue_key(const KeyInput& key_input, bool down) {
    auto guard = HandlerGuard::try_enter(IN_GL_HANDLER);
    if (!guard) return;
    const KeyCode key = extended_key_code_for_mac(key_input.mac_key_code);
    // Keys with no KeyCode are dropped rather than sent as Unknown.
    if (key == KeyCode::Unknown) return;
    const Modifiers modifiers = modifiers_from_flags(key_input.modifier_flags);
    if (down) {
        queue(Event::KeyDown{key, modifiers});
    } else {
        queue(Event::KeyUp{key, modifiers});
    }
}

}  // namespace quenta
