// One paint of the explorer's real window at twice the resolution (a window
// of 1000 × 700 points, 2000 × 1400 pixels, an 11 MB frame), a folder of 300
// entries: the frame drawn by the window's Cairo renderer and copied to the
// X server, timed until the server has the pixels (a round trip after the
// paint). On a private Xvfb, three ways: the frame drawn alone (no copy),
// copied through the socket (`KORVEL_X11_NO_SHM`, as on a remote display),
// and copied through shared memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include "bench/explorer/camera_roll.hpp"
#include "src/app/explorer_app.hpp"
#include "testing/window/xvfb.hpp"
// Xlib defines Status as a macro, which the core's Status above must not see.
#include "platform/cairo/cg_renderer.hpp"
#include "platform/cairo/graphics_context.hpp"
#include "platform/posix/run_loop.hpp"
#include "platform/x11/x11_window.hpp"
#include "window/view.hpp"

namespace {

using korvel::ExplorerApp;
using korvel::ExplorerDeps;
using korvel::Inner;

constexpr int kWidth = 1000, kHeight = 700;  // points
constexpr int kScale = 2;
constexpr std::size_t kEntries = 300;
constexpr const char* kNoShmVar = "KORVEL_X11_NO_SHM";

enum Copy : int64_t { kDrawOnly = 0, kSocket = 1, kSharedMemory = 2 };

std::unique_ptr<ExplorerApp> explorer_with_a_folder() {
    auto app = std::make_unique<ExplorerApp>(ExplorerDeps{});
    auto borrow = app->state().try_borrow();
    Inner& s = **borrow;
    korvel_bench::show_camera_roll(s, kEntries);
    s.selection = 3;
    return app;
}

void draw_only(benchmark::State& state, std::unique_ptr<ExplorerApp> app) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth * kScale, kHeight * kScale);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, kScale, kScale);
    quenta::CgRendererFactory renderers(kScale);
    const quenta::Rect bounds(0, 0, kWidth, kHeight);
    app->resize(kWidth, kHeight);
    auto renderer = renderers.create(bounds);
    for (auto _ : state) {
        quenta::GraphicsContextScope scope(cr);
        renderers.reuse(*renderer, bounds);
        app->draw(*renderer);
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

void BM_WindowPaint(benchmark::State& state) {
    const auto copy = static_cast<Copy>(state.range(0));
    auto app = explorer_with_a_folder();
    if (copy == kDrawOnly) return draw_only(state, std::move(app));

    auto xvfb = korvel_testing::Xvfb::start(kWidth * kScale + 400, kHeight * kScale + 400);
    if (!xvfb.ok()) return state.SkipWithError(xvfb.error().alt().c_str());
    Display* display = XOpenDisplay((*xvfb)->display_name().c_str());
    if (!display) return state.SkipWithError("cannot open the Xvfb display");
    // Read when the window is made; the benchmark runs on one thread.
    if (copy == kSocket) {
        ::setenv(kNoShmVar, "1", 1);
    } else {
        ::unsetenv(kNoShmVar);
    }
    {
        quenta::RunLoop loop;
        quenta::WindowFields fields;
        fields.title = "Korvel";
        fields.width = kWidth;
        fields.height = kHeight;
        quenta::X11Window window(display, loop, fields, kScale,
                                 std::make_unique<quenta::CgRendererFactory>(kScale));
        auto* inner = new quenta::AppInner();
        inner->app = std::move(app);
        std::atomic<quenta::AppInner*> app_ptr{inner};
        quenta::QuentaView view(window, app_ptr);
        window.set_view(&view);
        window.show();
        // Mapped, first painted, its Expose served: from here on every paint
        // is like the next.
        XSync(display, False);
        window.dispatch();
        window.before_wait();
        XSync(display, False);
        window.dispatch();
        for (auto _ : state) {
            window.set_needs_display();
            window.before_wait();
            XSync(display, False);
        }
        window.dispatch();
        delete inner;
    }
    ::unsetenv(kNoShmVar);
    XCloseDisplay(display);
}
BENCHMARK(BM_WindowPaint)
    ->ArgName("copy")
    ->Arg(kDrawOnly)
    ->Arg(kSocket)
    ->Arg(kSharedMemory)
    ->Unit(benchmark::kMillisecond);

}  // namespace
