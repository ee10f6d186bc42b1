#include "platform/x11/event_loop.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/cairo/cg_renderer.hpp"
#include "platform/cairo/icon.hpp"
#include "platform/gl/gl_view.hpp"
#include "platform/posix/end_request.hpp"
#include "platform/posix/run_loop.hpp"
#include "platform/x11/desktop_scale.hpp"
#include "platform/x11/x11_window.hpp"
#include "window/menu.hpp"
#include "window/view.hpp"

namespace quenta {
namespace {

// Everything start-up makes lives until the process exits; it is reachable
// from here so nothing counts as leaked at exit.
struct EventLoop {
    Display* display = nullptr;
    std::unique_ptr<RunLoop> loop;
    std::unique_ptr<X11Window> window;
    std::unique_ptr<QuentaView> view;
    std::unique_ptr<GlGameView> game_view;  // the GL path's view instead
    std::unique_ptr<MenuBar> menu;
};
std::atomic<EventLoop*> EVENT_LOOP{nullptr};

bool on_main_thread() {
    return ::syscall(SYS_gettid) == ::getpid();
}

int ignore_x_error(Display*, XErrorEvent* e) {
    // A request on a window that vanished or was not viewable yet (focus
    // right after map under a slow window manager) is no reason to stop.
    if (e->error_code == BadMatch || e->error_code == BadWindow) return 0;
    char text[256];
    XGetErrorText(e->display, e->error_code, text, sizeof text);
    std::fprintf(stderr, "quenta: X error: %s (request %d)\n", text, e->request_code);
    return 0;
}

// Xlib calls this when the connection to the display breaks (the server
// ended, the session was dropped), from inside whichever Xlib call noticed.
// Its default ends the process there with exit(); ours only asks the run
// loop to end it, and may call nothing of Xlib.
int note_lost_display(Display*) {
    request_end_for_lost_display();
    return 0;
}

// Then Xlib would exit; returning instead leaves the display marked broken,
// and every later call on it returns at once without reading or writing.
void keep_running_without_display(Display*, void*) {}

// Ends the process as the request asks, once the application has put its
// affairs in order: by the signal that asked, so whoever started us sees
// it, or with status 1 without a display, as Xlib's own handler would.
[[noreturn]] void end_as_requested(App& app, Display* display) {
    const EndRequest request = end_requested().value_or(EndRequest{});
    if (request.signal == 0) {
        // DisplayString reads the name kept in the structure; no request.
        std::fprintf(stderr, "quenta: lost the connection to the display \"%s\"\n",
                     DisplayString(display));
    }
    app.terminating();
    std::fflush(stdout);
    if (request.signal != 0) {
        std::signal(request.signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, request.signal);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(request.signal);
    }
    std::exit(1);
}

}  // namespace

void Window::run(std::unique_ptr<App> app) && {
    run_app(f_, std::move(app));
}

void run_app(const WindowFields& window, std::unique_ptr<App> app) {
    if (window.use_metal) run_metal_app(window, std::move(app));
    run_cg_app(window, std::move(app));
}

namespace {

void require_main_thread() {
    if (!on_main_thread()) {
        std::fputs("Must run on main thread\n", stderr);
        std::abort();
    }
}

// The event loop's state with the display open and the window made, not
// yet shown; published at once, so the window's id can be asked for. The
// window paints retained frames through the Cairo renderer when
// `cairo_frames` is set; otherwise its view presents frames itself.
EventLoop* open_window(const WindowFields& fields, bool cairo_frames) {
    auto* state = new EventLoop();
    EVENT_LOOP.store(state);
    state->display = XOpenDisplay(nullptr);
    if (!state->display) {
        const char* name = std::getenv("DISPLAY");
        std::fprintf(stderr, "quenta: cannot open display \"%s\"\n", name ? name : "");
        std::exit(1);
    }
    XSetErrorHandler(ignore_x_error);
    XSetIOErrorHandler(note_lost_display);
    XSetIOErrorExitHandler(state->display, keep_running_without_display, nullptr);

    // The desktop's scale is read once, here, for the life of the window.
    const int scale = backing_scale_for(desktop_scale_settings(state->display));
    std::unique_ptr<RendererFactory> renderers;
    if (cairo_frames) renderers = std::make_unique<CgRendererFactory>(scale);
    state->loop = std::make_unique<RunLoop>();
    state->window = std::make_unique<X11Window>(state->display, *state->loop, fields, scale,
                                                std::move(renderers));
    state->loop->set_source(state->window.get());
    return state;
}

// A request to end (a signal, the display lost) is heard from the first
// pass of the loop on, also from a nested one.
void end_on_request(EventLoop& state, App& app) {
    state.loop->watch(end_request_fd(),
                      [&app, display = state.display] { end_as_requested(app, display); });
}

[[noreturn]] void run_until_closed(RunLoop& loop) {
    loop.run();
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

void run_cg_app(const WindowFields& fields, std::unique_ptr<App> app) {
    app->init();
    require_main_thread();
    MonoClock::time_point start = MonoClock::now();
    auto* inner = new AppInner();
    inner->app = std::move(app);
    inner->frame_loop = fields.frame_loop;
    inner->start = inner->last_frame = start;
    set_app_ptr(inner);

    EventLoop* state = open_window(fields, /*cairo_frames=*/true);
    end_on_request(*state, *inner->app);
    state->view = std::make_unique<QuentaView>(*state->window);
    state->window->set_view(state->view.get());
    state->menu = std::make_unique<MenuBar>(build_main_menu(*state->view));
    state->window->set_menu(state->menu.get());
    if (IconImage icon = draw_quenta_icon()) state->window->set_icon(net_wm_icon_data(icon.get()));
    state->window->show();

    RunLoop& loop = *state->loop;
    QuentaView& view = *state->view;
    if (fields.frame_loop) {
        loop.timers().add_repeating(loop.now(), seconds_to_ticks(QuentaView::kFrameInterval),
                                    [&view] { view.tick_frame(); });
    } else {
        loop.timers().add_repeating(loop.now(), seconds_to_ticks(QuentaView::kBlinkInterval),
                                    [&view] { view.blink_tick(); });
    }
    state->window->apply_size_limits(size_limits(fields));
    run_until_closed(loop);
}

void run_metal_app(const WindowFields& fields, std::unique_ptr<App> app) {
    app->init();
    require_main_thread();
    MonoClock::time_point start = MonoClock::now();
    auto* inner = new gl::AppInner();
    inner->app = std::move(app);
    inner->start = inner->last_frame = start;
    gl::APP_PTR.store(inner);

    // No main menu, no icon and no size limits on this path.
    EventLoop* state = open_window(fields, /*cairo_frames=*/false);
    end_on_request(*state, *inner->app);
    X11Window& window = *state->window;
    gl::GL_PTR.store(gl::make_gl_inner(EglContext::for_x11_window(
        state->display, window.window_id(), window.visual_id(), fields.vsync)));
    state->game_view = std::make_unique<GlGameView>(window);
    window.set_view(state->game_view.get());
    window.show();

    RunLoop& loop = *state->loop;
    GlGameView& view = *state->game_view;
    loop.timers().add_repeating(loop.now(),
                                seconds_to_ticks(GlGameView::tick_interval(fields.vsync)),
                                [&view] { view.tick(); });
    run_until_closed(loop);
}

std::optional<std::uint64_t> main_window_id() {
    EventLoop* state = EVENT_LOOP.load();
    if (!state || !state->window) return std::nullopt;
    return state->window->window_id();
}

void run_nested_until(const std::function<bool()>& done) {
    EventLoop* state = EVENT_LOOP.load();
    if (!state || !state->loop || state->loop->depth() == 0) return;
    state->loop->run_modal_until(done);
}

}  // namespace quenta
