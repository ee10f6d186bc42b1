// The explorer's cost on screen: one whole frame at 1000 × 700 drawn by the
// window's Cairo renderer into an off-screen image, for folders of 10,000
// and 100,000 entries scrolled to the middle (only the visible rows should
// cost anything); and the paints an idle, connected explorer asks the
// toolkit for over 3 s (there should be none).
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <thread>

#include "bench/explorer/camera_roll.hpp"
#include "platform/cairo/cg_renderer.hpp"
#include "platform/cairo/graphics_context.hpp"
#include "src/app/explorer_app.hpp"
#include "testing/backend/fake_backend.hpp"
#include "window/view.hpp"

namespace {

using korvel::BackendMsg;
using korvel::ExplorerApp;
using korvel::ExplorerDeps;
using korvel::Inner;

constexpr int kWidth = 1000;
constexpr int kHeight = 700;

void BM_ExplorerFrame(benchmark::State& state) {
    auto app = std::make_unique<ExplorerApp>(ExplorerDeps{});
    auto borrow = app->state().try_borrow();
    Inner& s = **borrow;
    korvel_bench::show_camera_roll(s, static_cast<std::size_t>(state.range(0)));
    s.size = {kWidth, kHeight};
    s.scroll = s.max_scroll() / 2;
    s.selection = static_cast<std::size_t>(s.scroll / 30) + 3;

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    const quenta::Rect bounds(0, 0, kWidth, kHeight);
    quenta::CgRenderer renderer(bounds);
    for (auto _ : state) {
        quenta::GraphicsContextScope scope(cr);
        renderer.set_bounds(bounds);
        s.render(renderer);
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(BM_ExplorerFrame)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The toolkit's blink timer asks the explorer every 0.265 s whether to paint;
// this asks the same way for 3 s of wall time, with an MTP phone connected,
// its folder listed and its change watcher polling a counter that does not
// move, and counts the paints the explorer asks for.
void BM_IdlePaints(benchmark::State& state) {
    auto phone = std::make_shared<korvel_testing::FakeBackend>();
    phone->add_phone("M", "Galaxy").add_file("M", "/sdcard/a.jpg", "x");
    phone->set_change_count("M", 7);
    ExplorerDeps deps;
    deps.mtp = phone;
    deps.adb = std::make_shared<korvel_testing::FakeBackend>();
    auto app = std::make_unique<ExplorerApp>(deps);
    quenta::CgRenderer renderer(quenta::Rect(0, 0, kWidth, kHeight));  // no target: draws nothing
    app->init();
    // Until the scan and the first listing have been painted, and the blink
    // after the last result (its wake flag) has been answered.
    while (app->wait_for_messages(std::chrono::seconds(2))) app->draw(renderer);
    while (app->wants_cursor_blink()) app->draw(renderer);

    const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(quenta::QuentaView::kBlinkInterval));
    int64_t paints = 0;
    for (auto _ : state) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (auto next = std::chrono::steady_clock::now(); next < end; next += tick) {
            std::this_thread::sleep_until(next);
            if (app->wants_cursor_blink()) {
                ++paints;
                app->draw(renderer);
            }
        }
    }
    state.counters["paints_in_3s"] = static_cast<double>(paints);
    if (auto s = app->state().try_borrow(); s && (*s)->watch_stop) (*s)->watch_stop->store(true);
}
BENCHMARK(BM_IdlePaints)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
