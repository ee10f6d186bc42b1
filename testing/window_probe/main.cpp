// A toolkit application that logs every callback it receives on standard
// output, one line each, for the window tests to read. Its options choose
// the window description and the application's answers.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "platform/x11/event_loop.hpp"
#include "testing/window/probe_scene.hpp"
#include "window/window.hpp"

using namespace quenta;

namespace {

// One line per callback, with standard output flushed after each, so a test reading the pipe sees
// each line at once rather than when a buffer fills.
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Makes the float-to-double conversion for the %g arguments explicit.
double d(float v) {
    return static_cast<double>(v);
}

struct Options {
    float drag_band = 0;  // presses above this y drag the window
    int redraws = 0;      // wants_redraw answers true for this many paints
    bool blink = false;   // wants_cursor_blink answers true
    // A right press then runs a nested loop until six more cursor blinks have been counted.
    bool modal_on_right = false;
    bool show_window_id = false;    // the first paint logs the window's X id
    bool log_first_update = false;  // also the first update, events or not
    // Draws only one line of text at this point instead of the probe scene.
    std::optional<Point> text_at;
};

// What --text-at draws: the text alone on a plain background.
void draw_text_probe(DrawContext& dc, Point at) {
    dc.fill_rect(dc.bounds(), Color(0.12f, 0.13f, 0.16f));
    dc.draw_text("Korvel", at, Font(FontFamily::System, 16), Color(0.95f, 0.95f, 0.95f));
}

// As %g writes it: whole numbers without a point, halves as "0.5".
std::string number(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", d(v));
    return text;
}

// One line per queued event, for the GL view's tests.
std::string describe(const Event& event) {
    if (const auto* k = std::get_if<Event::KeyDown>(&event.value)) {
        return std::string("key_down ") + key_code_name(k->key);
    }
    if (const auto* k = std::get_if<Event::KeyUp>(&event.value)) {
        return std::string("key_up ") + key_code_name(k->key);
    }
    if (const auto* m = std::get_if<Event::MouseDown>(&event.value)) {
        return "mouse_down " + number(m->x) + " " + number(m->y);
    }
    if (const auto* s = std::get_if<Event::Scroll>(&event.value)) {
        // Deltas are cut toward zero, so -1.5 logs as -1.
        return "scroll " + std::to_string(static_cast<int>(s->dx)) + " " +
               std::to_string(static_cast<int>(s->dy));
    }
    // Any event of another kind is logged by its numeric tag.
    return "tag " + std::to_string(event.tag());
}

class ProbeApp final : public App {
  public:
    explicit ProbeApp(Options o) : o_(o) {}

    void init() override { log("init"); }
    void draw(DrawContext& dc) override {
        // window_id_shown_ limits the id to the first paint; it logs 0 when main_window_id has no
        // value.
        if (o_.show_window_id && !window_id_shown_) {
            window_id_shown_ = true;
            log("window %llu", static_cast<unsigned long long>(main_window_id().value_or(0)));
        }
        if (o_.text_at) {
            draw_text_probe(dc, *o_.text_at);
        } else {
            korvel_testing::draw_probe_scene(dc);
        }
        // Logged after the scene's drawing calls have been made for this frame.
        log("draw");
    }
    void resize(float w, float h) override { log("resize %g %g", d(w), d(h)); }
    void mouse_down(float x, float y, MouseButton b, Modifiers) override {
        log("mouse_down %g %g %s", d(x), d(y), b == MouseButton::Left ? "left" : "right");
        if (b == MouseButton::Right && o_.modal_on_right) {
            log("modal begin");
            // Only wants_cursor_blink increments blinks_, so the nested loop ends after six more
            // blink callbacks, and mouse_down does not return until then.
            int until = blinks_ + 6;
            run_nested_until([&] { return blinks_ >= until; });
            log("modal end");
        }
    }
    void mouse_up(float x, float y, MouseButton, Modifiers) override {
        log("mouse_up %g %g", d(x), d(y));
    }
    void drag_move(float x, float y, float dx, float dy) override {
        log("drag_move %g %g %g %g", d(x), d(y), d(dx), d(dy));
    }
    void mouse_moved(float x, float y) override { log("mouse_moved %g %g", d(x), d(y)); }
    void scroll(float dx, float dy, float x, float y) override {
        log("scroll %g %g %g %g", d(dx), d(dy), d(x), d(y));
    }
    void key_down(KeyCode key, Modifiers m) override {
        log("key_down %s%s%s%s%s", key_code_name(key), m.shift ? " shift" : "",
            m.control ? " control" : "", m.option ? " option" : "", m.command ? " command" : "");
    }
    void text_input(std::string_view text) override {
        log("text %.*s", static_cast<int>(text.size()), text.data());
    }
    void menu_action(std::string_view id) override {
        log("menu %.*s", static_cast<int>(id.size()), id.data());
    }
    bool is_window_drag_point(float, float y) override { return y < o_.drag_band; }
    // Post-increment: with --redraw 2 the answers are true, true, then false from then on.
    bool wants_redraw() override { return redraws_done_++ < o_.redraws; }
    bool wants_cursor_blink() override {
        ++blinks_;
        log("blink");
        return o_.blink;
    }
    void update(UpdateContext& ctx) override {
        // Updates without events are skipped, except frame 1 when log_first_update is set; each
        // queued event then gets a line of its own.
        if (!ctx.events.empty() || (o_.log_first_update && ctx.frame == 1)) {
            log("update %llu %zu", static_cast<unsigned long long>(ctx.frame), ctx.events.size());
            for (const Event& e : ctx.events) log("event %s", describe(e).c_str());
        }
    }

  private:
    Options o_;
    int redraws_done_ = 0;
    int blinks_ = 0;
    bool window_id_shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    // The title is only given to the constructor, so it is looked for first.
    std::string title = "Quenta probe";
    // i + 1 < argc keeps argv[i + 1] in range; a trailing --title with no value is skipped here
    // and reported as an unknown option below.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--title") title = argv[i + 1];
    }
    Window w(title);
    Options o;
    bool from_thread = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // num(k) reads argv[i + k] with atof, which gives 0 for text that is not a number; each
        // option checks argc before calling it.
        auto num = [&](int k) { return static_cast<float>(std::atof(argv[i + k])); };
        if (a == "--title" && i + 1 < argc) {
            ++i;
        } else if (a == "--size" && i + 2 < argc) {
            // The window setters are called on std::move(w), so each result is assigned back to w.
            w = std::move(w).size(num(1), num(2));
            i += 2;
        } else if (a == "--position" && i + 2 < argc) {
            w = std::move(w).position(num(1), num(2));
            i += 2;
        } else if (a == "--min" && i + 2 < argc) {
            w = std::move(w).min_size(num(1), num(2));
            i += 2;
        } else if (a == "--max" && i + 2 < argc) {
            w = std::move(w).max_size(num(1), num(2));
            i += 2;
        } else if (a == "--fixed") {
            w = std::move(w).resizable(false);
        } else if (a == "--borderless") {
            w = std::move(w).decorations(false);
        } else if (a == "--frame-loop") {
            w = std::move(w).frame_loop(true);
        } else if (a == "--text-at" && i + 2 < argc) {
            o.text_at = Point{num(1), num(2)};
            i += 2;
        } else if (a == "--drag-band" && i + 1 < argc) {
            o.drag_band = num(1);
            ++i;
        } else if (a == "--redraw" && i + 1 < argc) {
            // atoi likewise gives 0 redraws for text that is not a number.
            o.redraws = std::atoi(argv[++i]);
        } else if (a == "--blink") {
            o.blink = true;
        } else if (a == "--modal-on-right") {
            o.modal_on_right = true;
        } else if (a == "--use-metal") {
            // Also turns on logging of frame 1's update.
            w = std::move(w).use_metal(true);
            o.log_first_update = true;
        } else if (a == "--no-vsync") {
            w = std::move(w).vsync(false);
        } else if (a == "--show-window-id") {
            o.show_window_id = true;
        } else if (a == "--from-thread") {
            from_thread = true;
        } else {
            // An unknown option, or a known one missing its values, ends the probe with status 2
            // before run is called.
            std::fprintf(stderr, "quenta_probe: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (from_thread) {
        // The whole application runs on a second thread; main waits in join, so w and o outlive
        // the thread that refers to them.
        std::thread t([&] { std::move(w).run(std::make_unique<ProbeApp>(o)); });
        t.join();
        return 0;
    }
    // Without --from-thread, run is called on the main thread, and main returns 0 implicitly once
    // run returns.
    std::move(w).run(std::make_unique<ProbeApp>(o));
}
