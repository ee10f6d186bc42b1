// The GL view: the toolkit's second view. It never calls the application's
// input callbacks: every mouse, wheel and key event is queued and handed to
// App::update at the next tick, and every tick runs update, draw and the
// GL renderer's presentation. Free of any window system: the platform owns
// the window and its EGL surface, implements GameViewHost and calls the
// handlers below.
//
// Every handler is guarded, with a flag of this view's own: one reached
// while another runs on the same thread is dropped with its event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/app.hpp"
#include "platform/gl/egl.hpp"
#include "platform/gl/gl_context.hpp"
#include "platform/gl/gl_target.hpp"
#include "window/view.hpp"
#include "window/view_input.hpp"

namespace quenta {

namespace gl {

// The GL view's state: made once at start-up, published through
// gl::APP_PTR and never freed.
struct AppInner {
    std::unique_ptr<App> app;
    Size size{0.0f, 0.0f};  // seen by the previous tick
    MonoClock::time_point start;
    MonoClock::time_point last_frame;
    std::uint64_t frame = 0;
    Point last_mouse{0.0f, 0.0f};  // previous press or drag
    std::vector<Event> events;     // handed to the next update
};

// The GPU side: made once the window exists, published through gl::GL_PTR
// and never freed. The target draws into egl's surface, so egl outlives it.
struct GlInner {
    std::unique_ptr<EglContext> egl;
    std::shared_ptr<GlContext> context;
    std::unique_ptr<GlTarget> target;
};

// Null until stored, once, before the view gets any event.
extern std::atomic<AppInner*> APP_PTR;
extern std::atomic<GlInner*> GL_PTR;

// Fatal texts of the GL path's start-up.
inline constexpr const char* kNoDeviceMessage = "Metal device required for MetalGameView";
inline constexpr const char* kContextFailedMessage = "Metal context init failed";

// The GPU side for a window whose EGL context is `egl`: stops the process
// with kNoDeviceMessage when there is none, and with kContextFailedMessage
// when the programs cannot be made in it.
GlInner* make_gl_inner(std::unique_ptr<EglContext> egl);

}  // namespace gl

// What the GL view needs from the window system.
class GameViewHost {
  public:
    virtual ~GameViewHost() = default;
    virtual Size view_size() = 0;
    // Device pixels per view point.
    virtual double backing_scale() = 0;
    virtual MonoClock::time_point now() = 0;
};

class GlGameView final : public ViewInput {
  public:
    // The pointers are gl::APP_PTR and gl::GL_PTR in the program; tests pass
    // their own.
    explicit GlGameView(GameViewHost& host, std::atomic<gl::AppInner*>& app_ptr = gl::APP_PTR,
                        std::atomic<gl::GlInner*>& gl_ptr = gl::GL_PTR)
        : host_(host), app_ptr_(app_ptr), gl_ptr_(gl_ptr) {}

    // One frame: resize when the size changed, update with the queued
    // events, draw, present.
    void tick();

    void mouse_down(Point p) override;
    // Right presses are not the GL view's input.
    void right_mouse_down(Point) override {}
    void mouse_dragged(Point p) override;
    void mouse_up(Point p) override;
    void mouse_moved(Point p) override;
    void scroll_wheel(float dx, float dy, Point p) override;
    void key_down(const KeyInput& press) override;
    void key_up(const KeyInput& release) override;

    // With vsync the tick runs every 1/240 s; without, as often as the run
    // loop allows.
    static double tick_interval(bool vsync) { return vsync ? 1.0 / 240.0 : 0.0; }

  private:
    // Both need the state to be published; neither runs a callback.
    void queue(Event event);
    void queue_key(const KeyInput& key_input, bool down);

    GameViewHost& host_;
    std::atomic<gl::AppInner*>& app_ptr_;
    std::atomic<gl::GlInner*>& gl_ptr_;
};

}  // namespace quenta
