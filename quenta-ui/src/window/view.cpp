/*
 * Routes the platform's paints, input, timer ticks, close requests and menu choices to the
 * application held in the shared AppInner. Nearly every handler first takes the per-thread
 * HandlerGuard and returns at once when another guarded handler is running on this thread;
 * anim_tick and blink_tick skip that check. In frame-loop mode input is queued as events, and
 * tick_frame hands the queue to App::update along with timing; otherwise input calls the
 * application directly. Most handlers end by asking the host for a repaint.
 */
#include "window/view.hpp"

#include "window/keys.hpp"

namespace quenta {

std::atomic<AppInner*> APP_PTR{nullptr};

void set_app_ptr(AppInner* inner) {
    APP_PTR.store(inner, std::memory_order_seq_cst);
}

namespace {
// One flag shared by every QuentaView handler on this thread.
thread_local bool IN_HANDLER = false;

float seconds_between(MonoClock::time_point from, MonoClock::time_point to) {
    return std::chrono::duration<float>(to - from).count();
}
}  // namespace

std::optional<HandlerGuard> HandlerGuard::try_enter(bool& in_handler) {
    if (in_handler) return std::nullopt;
    in_handler = true;
    return HandlerGuard(&in_handler);
}

HandlerGuard::~HandlerGuard() {
    // A moved-from guard holds null, so only the guard that is still alive clears the flag.
    if (flag_) *flag_ = false;
}

bool QuentaView::draw_rect() {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    if (!guard) return false;
    AppInner* inner = app_ptr_.load();
    if (!inner) return false;
    Size s = host_.view_size();
    Rect bounds(0.0f, 0.0f, s.width, s.height);
    // The application is resized only when the size differs from the last paint. The first paint
    // of a non-empty view always resizes, because the stored size starts at 0 × 0.
    if (!(bounds.size == inner->size)) {
        inner->size = bounds.size;
        inner->app->resize(bounds.width(), bounds.height());
    }
    if (!inner->renderer) {
        inner->renderer = host_.create_renderer(bounds);
    } else {
        // Later paints keep the same renderer and give it the current bounds.
        host_.reuse_renderer(*inner->renderer, bounds);
    }
    // If creation failed, the renderer stays null, so the next paint tries again.
    if (!inner->renderer) return false;
    inner->app->draw(*inner->renderer);
    // anim_tick only marks the view for repaint, so an animation advances one frame per 1/60 s for
    // as long as the application keeps asking.
    if (inner->app->wants_redraw()) host_.schedule_anim_tick(kFrameInterval);
    return true;
}

void QuentaView::anim_tick() {
    host_.set_needs_display();
}

void QuentaView::mouse_down(Point p) {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    if (!guard) return;
    AppInner* inner = app_ptr_.load();
    if (!inner) {
        host_.set_needs_display();
        return;
    }
    // A press on a drag area moves the window; the application never sees it and no repaint is
    // asked.
    if (inner->app->is_window_drag_point(p.x, p.y)) {
        host_.perform_window_drag();
        return;
    }
    if (inner->frame_loop) {
        // The drag deltas count from here: a press at (10, 20) followed by a drag to (13, 25)
        // gives dx 3 and dy 5.
        inner->last_mouse = p;
        inner->events.emplace_back(Event::MouseDown{p.x, p.y, MouseButton::Left, 1});
    } else {
        inner->app->mouse_down(p.x, p.y, MouseButton::Left, Modifiers{});
    }
    host_.set_needs_display();
}

void QuentaView::right_mouse_down(Point p) {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    if (!guard) return;
    if (AppInner* inner = app_ptr_.load()) {
        inner->app->mouse_down(p.x, p.y, MouseButton::Right, Modifiers{});
    }
    host_.set_needs_display();
}

void QuentaView::mouse_dragged(Point p) {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    if (!guard) return;
    if (AppInner* inner = app_ptr_.load()) {
        if (inner->frame_loop) {
            float dx = p.x - inner->last_mouse.x;
            float dy = p.y - inner->last_mouse.y;
            inner->last_mouse = p;
            inner->events.emplace_back(Event::MouseDrag{p.x, p.y, dx, dy});
        } else {
            inner->app->drag_move(p.x, p.y, 0.0f, 0.0f);
        }
    }
    host_.set_needs_display();
}

void QuentaView::mouse_up(Point p) {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    if (!guard) return;
    if (AppInner* inner = app_ptr_.load()) {
        if (inner->frame_loop) {
            inner->events.emplace_back(Event::MouseUp{p.x, p.y});
        } else {
            inner->app->mouse_up(p.x, p.y, MouseButton::Left, Modifiers{});
        }
    }
    host_.set_needs_display();
}

void QuentaView::mouse_moved(Point p) {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    if (!guard) return;
    AppInner* inner = app_ptr_.load();
    if (!inner) return;
    if (inner->frame_loop) {
        inner->events.emplace_back(Event::MouseMove{p.x, p.y});
        return;
    }
    // In direct mode a move repaints only when the application reports a visible change.
    if (inner->app->mouse_moved_needs_redraw(p.x, p.y)) host_.set_needs_display();
}

void QuentaView::scroll_wheel(float, float dy, Point p) {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    if (!guard) return;
    if (AppInner* inner = app_ptr_.load()) {
        if (inner->frame_loop) {
            inner->events.emplace_back(Event::Scroll{0.0f, dy, p.x, p.y});
        } else {
            inner->app->scroll(0.0f, dy, p.x, p.y);
        }
    }
    host_.set_needs_display();
}

void QuentaView::key_down(const KeyInput& press) {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    if (!guard) return;
    AppInner* inner = app_ptr_.load();
    if (!inner) return;
    Modifiers modifiers = modifiers_from_flags(press.modifier_flags);
    KeyCode key = key_code_for_mac(press.mac_key_code);
    // An unknown key sends no key event, but its typed text can still reach text_input below.
    if (key != KeyCode::Unknown) {
        if (inner->frame_loop) {
            inner->events.emplace_back(Event::KeyDown{key, modifiers});
        } else {
            inner->app->key_down(key, modifiers);
        }
    }
    // Text goes straight to the application even in frame-loop mode, after the key event has been
    // sent or queued.
    if (auto text = key_text(key, modifiers, press.characters)) inner->app->text_input(*text);
    host_.set_needs_display();
}

void QuentaView::blink_tick() {
    AppInner* inner = app_ptr_.load();
    if (inner && inner->app->wants_cursor_blink()) host_.set_needs_display();
}

void QuentaView::tick_frame() {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    if (!guard) return;
    AppInner* inner = app_ptr_.load();
    if (!inner || !inner->frame_loop) return;
    MonoClock::time_point now = host_.now();
    UpdateContext ctx;
    // dt is measured from the previous tick; ticks 1/60 s apart give about 0.0167.
    ctx.dt = seconds_between(inner->last_frame, now);
    inner->last_frame = now;
    ctx.time = seconds_between(inner->start, now);
    ctx.frame = ++inner->frame;
    ctx.events = std::move(inner->events);
    // After the move the vector's contents are unspecified, so it is cleared before new events are
    // queued.
    inner->events.clear();
    inner->app->update(ctx);
    host_.set_needs_display();
}

bool QuentaView::close_requested() {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    // A request dropped by the guard keeps the window open.
    if (!guard) return false;
    AppInner* inner = app_ptr_.load();
    if (!inner) return true;
    const bool close = inner->app->close_requested();
    host_.set_needs_display();
    return close;
}

void QuentaView::menu_action(std::optional<std::string_view> id) {
    auto guard = HandlerGuard::try_enter(IN_HANDLER);
    if (!guard) return;
    // An item without an identifier does nothing and asks for no repaint.
    if (!id) return;
    if (AppInner* inner = app_ptr_.load()) inner->app->menu_action(*id);
    host_.set_needs_display();
}

}  // namespace quenta
