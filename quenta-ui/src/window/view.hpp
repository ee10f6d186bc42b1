// The custom view's rules, free of any window system: how paints, input,
// timer ticks and menu choices reach the application. A platform layer owns
// the real window, implements `ViewHost` and calls the handlers below.
//
// Every handler except the blink tick and the delayed repaint is guarded: one
// reached while another runs on the same thread (from a nested run loop that
// a callback started, such as a modal dialog or a window move) is dropped
// whole, with no application call, no queued event and no repaint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "render/renderer.hpp"
#include "types/events.hpp"
#include "types/geometry.hpp"
#include "window/view_input.hpp"

namespace quenta {

using MonoClock = std::chrono::steady_clock;

// The view state: created once at start-up, published through `APP_PTR`
// and never freed.
struct AppInner {
    std::unique_ptr<App> app;
    Size size{0.0f, 0.0f};  // seen by the previous repaint
    bool frame_loop = false;
    std::vector<Event> events;  // frame-loop mode only
    MonoClock::time_point start;
    MonoClock::time_point last_frame;
    std::uint64_t frame = 0;
    Point last_mouse{0.0f, 0.0f};           // previous press or drag, frame-loop mode
    std::unique_ptr<DrawContext> renderer;  // made by the first repaint, then kept
};

// Null until `set_app_ptr`; written once before any view or timer exists.
extern std::atomic<AppInner*> APP_PTR;
void set_app_ptr(AppInner* inner);

// Per-thread re-entry guard of a view's handlers. Each kind of view has a
// flag of its own (thread_local), so the guard of one never drops the
// handlers of another.
class HandlerGuard {
  public:
    // None when a guarded handler is already running on this thread, as
    // `in_handler` says; otherwise sets it until the guard ends.
    static std::optional<HandlerGuard> try_enter(bool& in_handler);
    HandlerGuard(HandlerGuard&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
    HandlerGuard(const HandlerGuard&) = delete;
    HandlerGuard& operator=(const HandlerGuard&) = delete;
    HandlerGuard& operator=(HandlerGuard&&) = delete;
    ~HandlerGuard();

  private:
    explicit HandlerGuard(bool* flag) : flag_(flag) {}
    bool* flag_;
};

// What the view needs from the window system.
class ViewHost {
  public:
    virtual ~ViewHost() = default;
    // The view's current size in points.
    virtual Size view_size() = 0;
    // Marks the view for repainting; the platform calls `draw_rect` before it
    // next waits for input.
    virtual void set_needs_display() = 0;
    // Calls the view's `anim_tick` once, after `seconds`.
    virtual void schedule_anim_tick(double seconds) = 0;
    // Moves the window with the pointer, starting from the press being
    // handled; returns when the move ends or has been handed to the window
    // manager.
    virtual void perform_window_drag() = 0;
    // The renderer of the first repaint, drawing into the platform's back
    // buffer; later repaints hand it back through `reuse_renderer`, which
    // gives it the new bounds and an empty clip stack.
    virtual std::unique_ptr<DrawContext> create_renderer(Rect bounds) = 0;
    virtual void reuse_renderer(DrawContext& renderer, Rect bounds) = 0;
    virtual MonoClock::time_point now() = 0;
};

class QuentaView final : public ViewInput {
  public:
    // `app_ptr` is `APP_PTR` in the program; tests pass their own.
    explicit QuentaView(ViewHost& host, std::atomic<AppInner*>& app_ptr = APP_PTR)
        : host_(host), app_ptr_(app_ptr) {}

    // The paint. True when the application drew, so there is a new frame to
    // present; false when the paint was dropped.
    bool draw_rect() override;
    // The delayed repaint asked for by `App::wants_redraw`.
    void anim_tick() override;
    void mouse_down(Point p) override;
    void right_mouse_down(Point p) override;
    void mouse_dragged(Point p) override;
    void mouse_up(Point p) override;
    void mouse_moved(Point p) override;
    // Only the vertical delta is read; it is passed on unscaled.
    void scroll_wheel(float dx, float dy, Point p) override;
    void key_down(const KeyInput& press) override;
    // Asks the application; a request that comes while another handler runs
    // (a dialog of the application's is open) keeps the window.
    bool close_requested() override;
    // The 0.265 s timer of direct-callback mode.
    void blink_tick();
    // The 1/60 s timer of the frame-loop mode.
    void tick_frame();
    // A chosen menu item; none stands for an item without an identifier.
    void menu_action(std::optional<std::string_view> id);

    static constexpr double kBlinkInterval = 0.265;
    static constexpr double kFrameInterval = 1.0 / 60.0;

  private:
    ViewHost& host_;
    std::atomic<AppInner*>& app_ptr_;
};

}  // namespace quenta
