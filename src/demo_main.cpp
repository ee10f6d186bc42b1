// Temporary entry point, until the explorer exists: opens Korvel's window
// with a small demo application that shows the last input it received and a
// blinking cursor. The explorer's own main replaces this file.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/app.hpp"
#include "render/renderer.hpp"
#include "window/window.hpp"

namespace {

using namespace quenta;

// Keeps the text of the latest input in last_ and draws it on a card, with a thin bar after it
// while cursor_on_ is set.
class DemoApp final : public App {
  public:
    void init() override {}
    void resize(float, float) override {}

    void draw(DrawContext& dc) override {
        Rect b = dc.bounds();
        dc.fill_rect(b, Color(0.078f, 0.078f, 0.133f));
        // Inset 40 px from each side: at the 1000-wide starting size the card is 920 wide.
        Rect card(40, 40, b.width() - 80, 160);
        // The shadow comes first, so the card drawn next covers all of it except the offset edge.
        dc.fill_rounded_rect_shadow(card, 12, 6);
        dc.fill_rounded_rect(card, Color(0.94f, 0.94f, 0.98f), 12);
        const Color ink(0.1f, 0.1f, 0.15f);
        dc.draw_text("Korvel", Point{64, 60},
                     Font(FontFamily::System, 28, FontStyle::Normal, FontWeight::Bold), ink);
        dc.draw_text("The explorer is not built yet. Click, scroll or type.", Point{64, 104},
                     Font(FontFamily::System, 15), ink);
        Font mono(FontFamily::Monospace, 14);
        dc.draw_text(last_, Point{64, 140}, mono, ink);
        if (cursor_on_) {
            Size s = dc.measure_text(last_, mono);
            // The text starts at x 64, so this bar sits one pixel past the measured end of last_
            // and follows it as the text grows.
            dc.fill_rect(Rect(65 + s.width, 140, 2, 18), ink);
        }
    }

    void mouse_down(float x, float y, MouseButton button, Modifiers) override {
        // Any button other than Left is reported as "right".
        show("%s press at %.0f, %.0f", button == MouseButton::Left ? "left" : "right",
             static_cast<double>(x), static_cast<double>(y));
    }
    void scroll(float dx, float dy, float x, float y) override {
        show("scroll %.0f, %.0f at %.0f, %.0f", static_cast<double>(dx), static_cast<double>(dy),
             static_cast<double>(x), static_cast<double>(y));
    }
    void key_down(KeyCode key, Modifiers m) override {
        show("key %s%s%s", key_code_name(key), m.shift ? " + shift" : "",
             m.command ? " + command" : "");
    }
    // Text and menu ids go straight into last_, so show's buffer never cuts them short.
    void text_input(std::string_view text) override {
        last_ = "text \"" + std::string(text) + "\"";
    }
    void menu_action(std::string_view id) override { last_ = "menu " + std::string(id); }
    // Nothing drawn depends on the pointer, so movement never asks for a redraw.
    bool mouse_moved_needs_redraw(float, float) override { return false; }
    // Flips the flag on each call and always asks to go on blinking; draw reads the flag.
    bool wants_cursor_blink() override {
        cursor_on_ = !cursor_on_;
        return true;
    }

  private:
    // vsnprintf cuts the message to 159 bytes plus NUL. The attribute counts the implicit this as
    // argument 1, so fmt is 2 and the values start at 3.
    void show(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[160];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        last_ = buf;
    }

    std::string last_ = "waiting for input";
    bool cursor_on_ = true;
};

}  // namespace

int main() {
    // Opens at 1000 by 700 and cannot shrink below 720 by 480.
    Window("Korvel").size(1000, 700).min_size(720, 480).resizable(true).decorations(true).run(
        std::make_unique<DemoApp>());
}
