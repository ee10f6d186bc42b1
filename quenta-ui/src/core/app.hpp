// The one object an application hands the toolkit: input callbacks (from
// EventHandler) plus frame, drawing, lifecycle and platform queries.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "types/events.hpp"

namespace quenta {

class DrawContext;

// What App::update receives at each tick of the frame-loop mode. Owns its
// events; they are freed with it.
struct UpdateContext {
    std::vector<Event> events;  // queued since the previous tick, in arrival order
    uint64_t frame = 0;         // 1 at the first tick
    float dt = 0.0f;            // seconds since the previous tick
    float time = 0.0f;          // seconds since the event loop started
};

// Every call comes on the main thread. wants_cursor_blink may arrive from a
// nested run loop while another call into the application is still running,
// so it must not assume exclusive access to the application's state.
//
// key_down and text_input are the ones the view calls; they re-declare the
// EventHandler callbacks of the same name and signature, which the toolkit
// itself never calls.
class App : public EventHandler {
  public:
    virtual void update(UpdateContext& ctx) { (void)ctx; }
    // The context is lent for this call only.
    virtual void draw(DrawContext& dc) = 0;
    virtual void resize(float width, float height) = 0;
    virtual void safe_area_changed() {}
    // Called once, first, before the window exists.
    virtual void init() = 0;
    virtual void cleanup() {}
    virtual void app_paused() {}
    virtual void app_resumed() {}
    virtual uint32_t target_fps() { return 0; }
    void text_input(std::string_view text) override { (void)text; }
    void key_down(KeyCode key, Modifiers modifiers) override = 0;
    // id is a menu item's identifier.
    virtual void menu_action(std::string_view id) { (void)id; }
    // A move repaints by default; the move itself is reported to mouse_moved.
    virtual bool mouse_moved_needs_redraw(float x, float y) {
        mouse_moved(x, y);
        return true;
    }
    // True starts a window drag with the press instead of mouse_down.
    virtual bool is_window_drag_point(float x, float y) {
        (void)x, (void)y;
        return false;
    }
    // True at the end of a repaint asks for one more 1/60 s later.
    virtual bool wants_redraw() { return false; }
    // Asked by the 0.265 s blink timer; true repaints.
    virtual bool wants_cursor_blink() = 0;
    // The user closes the window (the window manager's close button): true
    // ends the run loop and the process; false keeps the window as it is.
    // The application may ask the user first in a modal dialog, and put its
    // affairs in order before it answers true.
    virtual bool close_requested() { return true; }
    // The program ends without the window being closed: a signal asked it
    // to, or the connection to the display was lost. Comes once, from
    // whichever run loop is running; like wants_cursor_blink it may come
    // while another call into the application waits in a nested run loop
    // (a modal dialog), and that call never resumes: the process ends when
    // this returns. No dialog can be shown, and the window may be gone.
    virtual void terminating() {}
};

}  // namespace quenta
