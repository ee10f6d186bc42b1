// The device picker: first the phone, then, for a phone reachable both ways,
// the protocol. Drawn over the whole window; takes every click while open.
#include <algorithm>
#include <cstring>

#include "src/app/elide.hpp"
#include "src/app/inner.hpp"
#include "src/app/palette.hpp"

namespace korvel {

using namespace palette;
using quenta::DrawContext;
using quenta::Point;
using quenta::Rect;

namespace {
constexpr float kPanelMaxWidth = 520.0f;
constexpr float kPanelMargin = 80.0f;  // the panel leaves this much of the window's width
constexpr float kHeader = 64.0f;
constexpr float kRowH = 46.0f;
constexpr float kRowGap = 8.0f;
constexpr float kRowPitch = kRowH + kRowGap;
constexpr float kPanelBottom = 16.0f;
constexpr float kRowInset = 16.0f;
constexpr float kPanelRadius = 12.0f;
constexpr float kRowRadius = 8.0f;
constexpr float kTitleInset = 18.0f;
constexpr float kRowTextInset = 14.0f;
}  // namespace

// In the second stage, row 0 is Back and each protocol of the chosen phone adds a row. In the
// first stage there is one row per phone.
std::size_t Inner::picker_row_count() const {
    if (picker_stage2) return protocol_options().size() + 1;
    return device_groups().size();
}

// The panel is centred, at most 520 wide and 80 narrower than the window. Its height follows the
// row count. For example, 3 rows give 3 * 54 + 64 + 16 = 242, so a 1000 by 700 window places it at
// x 240, y 229.
PickerGeom Inner::picker_geom() const {
    const float n = static_cast<float>(picker_row_count());
    const float width = std::min(kPanelMaxWidth, size.width - kPanelMargin);
    const float height = n * kRowPitch + kHeader + kPanelBottom;
    const Rect panel((size.width - width) / 2, (size.height - height) / 2, width, height);
    return PickerGeom{panel, kHeader, kRowH};
}

// The rows are stacked below the header at a pitch of 54 and inset 16 on each side. Drawing and
// click handling both use these rects, so a hit always matches what is drawn.
std::vector<Rect> Inner::picker_row_rects() const {
    const Rect panel = picker_geom().panel;
    std::vector<Rect> rows;
    const std::size_t n = picker_row_count();
    for (std::size_t i = 0; i < n; ++i) {
        rows.emplace_back(panel.x() + kRowInset,
                          panel.y() + kHeader + static_cast<float>(i) * kRowPitch,
                          panel.width() - 2 * kRowInset, kRowH);
    }
    return rows;
}

// These are the connections of the chosen serial, in scan order. The result is empty when no phone
// is chosen.
std::vector<Conn> Inner::protocol_options() const {
    std::vector<Conn> out;
    if (!chosen) return out;
    for (const Conn& c : conns) {
        if (c.serial == *chosen) out.push_back(c);
    }
    return out;
}

void Inner::render_picker(DrawContext& dc) {
    dc.fill_rect(dc.bounds(), kOverlay);
    const Rect panel = picker_geom().panel;
    dc.fill_rounded_rect(panel, kBar, kPanelRadius);
    dc.stroke_rounded_rect(panel, kDivider, 1, kPanelRadius);

    const std::vector<DeviceGroup> groups = device_groups();
    std::string title = "Choose a device";
    if (picker_stage2) {
        std::string name;
        // The last group with the chosen serial names the title. When none matches, the name stays
        // empty.
        for (const DeviceGroup& g : groups) {
            if (chosen && g.serial == *chosen) name = g.name;
        }
        title = "Connect to " + name;
    }
    // Every text ends inside the panel: a phone may call itself anything.
    const float title_room = panel.width() - 2 * kTitleInset;
    dc.draw_text(elide_end(title, title_room, width_in(dc, system(17))),
                 Point{panel.x() + kTitleInset, panel.y() + 20}, system(17), kText);

    const std::vector<Rect> rows = picker_row_rects();
    // Options exist only in the second stage, and row i shows options[i - 1] because row 0 is
    // Back.
    const std::vector<Conn> options = picker_stage2 ? protocol_options() : std::vector<Conn>{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Rect& row = rows[i];
        dc.fill_rounded_rect(row, kButton, kRowRadius);
        const float x = row.x() + kRowTextInset;
        const float room = row.width() - 2 * kRowTextInset;
        // A phone row has its name after the icon, which is kept whole, and below it a line of
        // "serial · label / label" with every way the phone was found.
        if (!picker_stage2) {
            const DeviceGroup& g = groups[i];
            std::string detail = g.serial + " \u00B7 ";
            for (std::size_t k = 0; k < g.conns.size(); ++k) {
                if (k > 0) detail += " / ";
                detail += g.conns[k].label;
            }
            dc.draw_text(elide_end_after(kPhoneIcon, g.name, room, width_in(dc, system(14))),
                         Point{x, row.y() + 8}, system(14), kText);
            dc.draw_text(elide_end(detail, room, width_in(dc, system(12))), Point{x, row.y() + 26},
                         system(12), kDim);
        } else if (i == 0) {
            dc.draw_text("\u2190 Back", Point{x, row.y() + (kRowH - 15) / 2}, system(14), kDim);
        } else {
            const Conn& c = options[i - 1];
            dc.draw_text(std::string("via ") + c.label, Point{x, row.y() + 8}, system(14), kText);
            // The labels are compared by their characters, not by pointer.
            const bool via_mtp = std::strcmp(c.label, "MTP") == 0;
            dc.draw_text(via_mtp ? "Plug-and-play \u00B7 no dev mode needed"
                                 : "Full features \u00B7 needs USB debugging",
                         Point{x, row.y() + 26}, system(12), via_mtp ? kHint : kDim);
        }
    }
}

void Inner::on_picker_click(float x, float y) {
    const std::vector<Rect> rows = picker_row_rects();
    const auto hit = std::find_if(rows.begin(), rows.end(), [&](const Rect& r) {
        return r.contains(Point{x, y});
    });
    if (hit == rows.end()) {
        // With nothing connected there is nothing behind the picker to go
        // back to, so it stays until a phone is chosen.
        if (backend) close_picker();
        return;
    }
    const auto i = static_cast<std::size_t>(hit - rows.begin());
    if (!picker_stage2) {
        // A copy, so its connection can be moved into `connect`. A phone with one connection
        // connects at once; one with more opens the second stage.
        DeviceGroup group = device_groups()[i];
        if (group.conns.size() == 1) {
            connect(std::move(group.conns.front()));
        } else {
            chosen = group.serial;
            picker_stage2 = true;
        }
    } else if (i == 0) {
        // Back returns to the phone list and forgets the chosen phone.
        picker_stage2 = false;
        chosen.reset();
    } else {
        connect(protocol_options()[i - 1]);
    }
}

// Every picker flag is reset, so the next opening starts again at the phone list.
void Inner::close_picker() {
    picker_open = false;
    picker_requested = false;
    picker_stage2 = false;
    chosen.reset();
}

}  // namespace korvel
