// Clicks, keys and the wheel.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "src/app/inner.hpp"
#include "src/app/palette.hpp"

namespace korvel {

using palette::kRowHeight;
using quenta::KeyCode;
using quenta::Point;

namespace {
// A second press on the same row sooner than this opens it.
constexpr auto kDoubleClick = std::chrono::milliseconds(400);
}  // namespace

// Every click counts as the user acting, even one that lands on nothing. While the picker is open
// it takes the click whole, so neither the toolbar nor the list behind it sees it.
void Inner::on_click(float x, float y) {
    status.user_acted();
    if (picker_open) {
        on_picker_click(x, y);
        return;
    }
    const Point p{x, y};
    // A hit button returns after its action, so a click on a toolbar button never also selects a
    // row.
    for (const ButtonSlot& b : buttons()) {
        if (!b.rect.contains(p)) continue;
        switch (b.button) {
            case Btn::Devices:
                picker_requested = true;
                spawn_scan();
                break;
            case Btn::Up:
                go_up();
                break;
            case Btn::Refresh:
                refresh();
                break;
            case Btn::Download:
                // A symbolic link is downloaded as the file it points to.
                if (selection && *selection < entries.size() && !entries[*selection].is_dir()) {
                    download(entries[*selection]);
                }
                break;
            case Btn::Upload:
                upload();
                break;
            case Btn::NewFolder:
                make_folder();
                break;
            case Btn::Delete:
                delete_selected();
                break;
        }
        return;
    }

    const quenta::Rect r = list_rect();
    if (!r.contains(p)) return;
    // The row is the click's offset into the list plus the scroll, in whole rows. For example, 20
    // points below the list's top with a scroll of 45 gives (20 + 45) / 30 = 2.17, so row 2. A
    // click below the last row clears the selection.
    const auto index = static_cast<std::size_t>(std::floor((y - r.y() + scroll) / kRowHeight));
    if (index >= entries.size()) {
        selection.reset();
        return;
    }
    const TimePoint now = clock->now();
    // Only a second press on the same row within 400 ms opens it. `last_click` is updated on every
    // row press, including the one that opens.
    const bool twice =
        last_click && last_click->first == index && now - last_click->second < kDoubleClick;
    selection = index;
    last_click = std::make_pair(index, now);
    if (twice) open_selected();
}

void Inner::on_key(KeyCode key, quenta::Modifiers modifiers) {
    status.user_acted();
    switch (key) {
        case KeyCode::R:
            if (modifiers.command) refresh();
            break;
        case KeyCode::Return:
            open_selected();
            break;
        case KeyCode::Backspace:
            go_up();
            break;
        case KeyCode::Up:
            move_selection(-1);
            break;
        case KeyCode::Down:
            move_selection(+1);
            break;
        default:
            break;
    }
}

void Inner::on_scroll(float dy) {
    // The wheel's `dy` is taken from the scroll, then clamped to 0 and `max_scroll()`, so the list
    // never moves past either end.
    scroll = std::clamp(scroll - dy, 0.0f, max_scroll());
}

void Inner::move_selection(int32_t step) {
    if (entries.empty()) return;
    // No selection counts as -1, so Down picks row 0 and Up also lands on row 0. Signed 64-bit
    // values keep -1 + -1 = -2 from wrapping before the clamp.
    const int64_t current = selection ? static_cast<int64_t>(*selection) : -1;
    const int64_t last = static_cast<int64_t>(entries.size()) - 1;
    const auto next = static_cast<std::size_t>(std::clamp<int64_t>(current + step, 0, last));
    selection = next;
    ensure_visible(next);
}

// The scroll moves only as far as needed. For example, row 10 spans 300 to 330; with a height of
// 200 and a scroll of 100 its bottom is past 300, so the scroll becomes 130.
void Inner::ensure_visible(std::size_t row) {
    const float top = static_cast<float>(row) * kRowHeight;
    const float bottom = top + kRowHeight;
    const float h = list_rect().height();
    if (top < scroll) {
        scroll = top;
    } else if (bottom > scroll + h) {
        scroll = bottom - h;
    }
}

}  // namespace korvel
