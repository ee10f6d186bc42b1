// Frames per second of one busy scene, 10,000 rectangles and 500 text runs,
// through the GL renderer on llvmpipe (surfaceless EGL, no GPU) and through
// the Cairo renderer into an image of the same size, with their ratio.
// Neither frame is read back.
//
// Each frame is drawn whole, as the GL view draws every tick; the texts are
// the same from frame to frame, so after the first frame the GL renderer
// finds them all in its text cache, as an application redrawing its screen
// would. A GL frame counts once glFinish returned.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/cairo/cg_renderer.hpp"
#include "platform/cairo/graphics_context.hpp"
#include "testing/gl/frames.hpp"

namespace {

using namespace quenta;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 800;
constexpr int kRects = 10000, kTexts = 500;
constexpr auto kRunFor = std::chrono::seconds(3);

struct Scene {
    std::vector<Rect> rects;
    std::vector<Color> colours;
    std::vector<std::string> texts;
    std::vector<Point> text_at;
};

Scene make_scene() {
    Scene s;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>((seed >> 8) % below);
    };
    for (int i = 0; i < kRects; ++i) {
        s.rects.emplace_back(next(kWidth - 40), next(kHeight - 30), 4 + next(36), 4 + next(26));
        s.colours.emplace_back(next(256) / 255.0f, next(256) / 255.0f, next(256) / 255.0f,
                               i % 4 == 0 ? 0.5f : 1.0f);
    }
    for (int i = 0; i < kTexts; ++i) {
        s.texts.push_back("Photo " + std::to_string(i) + ".jpg");
        s.text_at.push_back(Point{next(kWidth - 120), next(kHeight - 20)});
    }
    return s;
}

void draw_scene(const Scene& s, DrawContext& dc) {
    dc.fill_rect(dc.bounds(), Color(0.1f, 0.1f, 0.12f));
    for (size_t i = 0; i < s.rects.size(); ++i) dc.fill_rect(s.rects[i], s.colours[i]);
    const Font font(FontFamily::System, 13);
    for (size_t i = 0; i < s.texts.size(); ++i) {
        dc.draw_text(s.texts[i], s.text_at[i], font, Color(0.95f, 0.95f, 0.95f));
    }
}

// Frames per second of `frame`, after one frame to warm caches up.
template <class Frame>
double frames_per_second(Frame frame) {
    if (!frame()) return 0.0;
    int frames = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    while (now - start < kRunFor) {
        if (!frame()) return 0.0;
        ++frames;
        now = Clock::now();
    }
    return frames / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main() {
    const Scene scene = make_scene();
    auto gl = korvel_testing::GlFrames::start(kWidth, kHeight);
    if (!gl) {
        std::fprintf(stderr, "bench_render: no surfaceless EGL with OpenGL ES 3\n");
        return 1;
    }
    const double gl_fps = frames_per_second(
        [&] { return gl->draw([&](DrawContext& dc) { draw_scene(scene, dc); }); });
    // As the window paints: one retained image, one renderer kept across
    // paints, a new context per paint.
    CairoSurface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight));
    CgRenderer cairo(Rect(0, 0, kWidth, kHeight));
    const double cairo_fps = frames_per_second([&] {
        cairo_t* cr = cairo_create(image.get());
        {
            GraphicsContextScope scope(cr);
            cairo.set_bounds(Rect(0, 0, kWidth, kHeight));
            draw_scene(scene, cairo);
        }
        cairo_destroy(cr);
        cairo_surface_flush(image.get());
        return true;
    });
    std::printf("bench_render: %d rectangles + %d text runs, %d x %d\n", kRects, kTexts, kWidth,
                kHeight);
    std::printf("  GL renderer, llvmpipe (surfaceless EGL)  %8.1f frames/s\n", gl_fps);
    std::printf("  Cairo renderer, image surface            %8.1f frames/s\n", cairo_fps);
    std::printf("  GL / Cairo                               %8.2f x\n",
                cairo_fps > 0 ? gl_fps / cairo_fps : 0.0);
    return 0;
}
