// Drawing one whole frame: toolbar, path bar, folder list and status line.
// Nothing is kept between frames; only the visible rows are drawn.
#include <algorithm>
#include <cmath>

#include "src/app/elide.hpp"
#include "src/app/inner.hpp"
#include "src/app/palette.hpp"

namespace korvel {

using namespace palette;
using quenta::DrawContext;
using quenta::Point;
using quenta::Rect;

namespace {

struct ButtonLabel {
    Btn button;
    const char* label;
};

constexpr ButtonLabel kButtons[] = {
    {Btn::Devices, "\u21C4 Devices"},   {Btn::Up, "\u2191 Up"},
    {Btn::Refresh, "\u27F3 Refresh"},   {Btn::Download, "\u2913 Download"},
    {Btn::Upload, "\u2912 Upload"},     {Btn::NewFolder, "+ Folder"},
    {Btn::Delete, "\U0001F5D1 Delete"},
};

constexpr float kFirstButtonX = 80.0f;  // clear of the window's own title-bar buttons
constexpr float kButtonTop = 9.0f;
constexpr float kButtonHeight = 30.0f;
constexpr float kButtonGap = 8.0f;
constexpr float kCharWidth = 7.2f;
constexpr float kButtonPadding = 20.0f;
constexpr float kRightInset = 16.0f;
constexpr float kRowTextInset = 7.5f;
constexpr float kNameX = 42.0f;
// The least room between two texts on one line.
constexpr float kTextGap = 8.0f;

// The least of the phone's name the toolbar's label keeps; where the
// toolbar has less room beside the buttons (a narrow window), the label
// moves to the path bar's right end.
constexpr float kLeastNameShown = 40.0f;
// The most of the path bar's width the label takes there; the path, cut in
// its middle where it must, has the rest.
constexpr float kPathBarLabelShare = 0.4f;
constexpr float kToolbarLabelY = 16.5f;
constexpr float kPathBarLabelY = kToolbarHeight + 7.5f;

bool continues_character(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Characters as Unicode scalar values: every byte that does not continue a
// UTF-8 sequence starts one.
float scalar_count(const char* s) {
    float n = 0;
    for (; *s; ++s) {
        if (!continues_character(*s)) ++n;
    }
    return n;
}

const char* row_icon(korvel_core::EntryKind kind) {
    switch (kind) {
        case korvel_core::EntryKind::Dir:
            return "\U0001F4C1";
        case korvel_core::EntryKind::Symlink:
            return "\U0001F517";
        default:
            return "\U0001F4C4";
    }
}

}  // namespace

std::vector<ButtonSlot> Inner::buttons() const {
    std::vector<ButtonSlot> out;
    float x = kFirstButtonX;
    for (const ButtonLabel& b : kButtons) {
        const float width = scalar_count(b.label) * kCharWidth + kButtonPadding;
        out.push_back({b.button, b.label, Rect(x, kButtonTop, width, kButtonHeight)});
        x += width + kButtonGap;
    }
    return out;
}

Rect Inner::list_rect() const {
    return Rect(0, kListTop, size.width, std::max(size.height - kListTop - kStatusHeight, 0.0f));
}

float Inner::max_scroll() const {
    return std::max(static_cast<float>(entries.size()) * kRowHeight - list_rect().height(), 0.0f);
}

void Inner::render(DrawContext& dc) {
    dc.fill_rect(dc.bounds(), kBackground);
    render_toolbar(dc);
    render_pathbar(dc);
    render_list(dc);
    render_status(dc);
    if (picker_open) render_picker(dc);
}

void Inner::render_toolbar(DrawContext& dc) {
    const float w = size.width;
    dc.fill_rect(Rect(0, 0, w, kToolbarHeight), kBar);
    dc.draw_line(Point{0, kToolbarHeight}, Point{w, kToolbarHeight}, kDivider, 1);
    for (const ButtonSlot& b : buttons()) {
        dc.fill_rounded_rect(b.rect, kButton, 6);
        dc.draw_text_centered(b.label, b.rect, system(13), kText);
    }
    const PhoneLabel label = phone_label(dc);
    if (label.in_toolbar && !label.text.empty())
        dc.draw_text(label.text, Point{w - label.width - kRightInset, kToolbarLabelY}, system(13),
                     kDim);
}

Inner::PhoneLabel Inner::phone_label(DrawContext& dc) const {
    if (!serial) return {};
    // Right-aligned, clear of the buttons; only the name is shortened, so
    // the icon and the protocol always stay.
    const TextWidth width = width_in(dc, system(13));
    const std::string tail = std::string(" \u00B7 via ") + protocol;
    const float toolbar_room =
        size.width - kRightInset - (buttons().back().rect.max_x() + kTextGap);
    const float name_room = toolbar_room - width(kPhoneIcon) - width(tail);
    PhoneLabel label;
    label.in_toolbar = name_room >= std::min(width(device_name), kLeastNameShown);
    const float room = label.in_toolbar ? toolbar_room : size.width * kPathBarLabelShare;
    label.text = elide_between(kPhoneIcon, device_name, tail, room, width);
    label.width = label.text.empty() ? 0.0f : width(label.text);
    return label;
}

void Inner::render_pathbar(DrawContext& dc) {
    const float w = size.width;
    dc.fill_rect(Rect(0, kToolbarHeight, w, kPathBarHeight), kBackground);
    const PhoneLabel label = phone_label(dc);
    if (!label.in_toolbar && !label.text.empty()) {
        // The path gives the label its room, keeping its start and the
        // folder it ends in.
        const float label_x = w - label.width - kRightInset;
        const std::string shown =
            elide_middle(path, label_x - kTextGap - kTextInset, width_in(dc, monospace(12)));
        dc.draw_text(shown, Point{kTextInset, 56}, monospace(12), kDim);
        dc.draw_text(label.text, Point{label_x, kPathBarLabelY}, system(13), kDim);
    } else {
        dc.draw_text(serial ? path : std::string(), Point{kTextInset, 56}, monospace(12), kDim);
    }
    dc.draw_line(Point{0, kListTop}, Point{w, kListTop}, kDivider, 1);
}

void Inner::render_list(DrawContext& dc) {
    const Rect r = list_rect();
    dc.push_clip(r);
    if (!serial) {
        dc.draw_text_centered(
            "No device connected \u2014 click \u201C\u21C4 Devices\u201D to scan.", r, system(15),
            kDim);
    } else if (entries.empty() && !status.busy() && list_state == ListState::Listed) {
        // Only a folder that was listed can be called empty: not one whose
        // listing failed (the status says why) or has not come yet.
        dc.draw_text_centered("Empty folder", r, system(14), kDim);
    } else {
        const std::size_t first =
            static_cast<std::size_t>(std::max(std::floor(scroll / kRowHeight), 0.0f));
        const std::size_t count = static_cast<std::size_t>(std::ceil(r.height() / kRowHeight)) + 1;
        const std::size_t end = std::min(first + count, entries.size());
        for (std::size_t i = first; i < end; ++i) {
            const Entry& e = entries[i];
            const float y = r.y() + static_cast<float>(i) * kRowHeight - scroll;
            const Rect row(0, y, size.width, kRowHeight);
            if (selection == i) {
                dc.fill_rect(row, kSelection);
            } else if (i % 2 == 1) {
                dc.fill_rect(row, kZebra);
            }
            dc.draw_text(row_icon(e.kind), Point{kTextInset, y + kRowTextInset}, system(13), kText);
            // The name ends before the size column, shortened where it would
            // run into it. Folders show no size.
            std::string s;
            float size_x = size.width - kRightInset;
            if (!e.is_dir()) {
                s = korvel_core::human_size(e.size);
                size_x -= dc.measure_text(s, system(12)).width;
            }
            const float name_end = e.is_dir() ? size_x : size_x - kTextGap;
            const std::string name = elide_end(e.name, name_end - kNameX, width_in(dc, system(13)));
            if (!name.empty())
                dc.draw_text(name, Point{kNameX, y + kRowTextInset}, system(13), kText);
            if (!e.is_dir()) dc.draw_text(s, Point{size_x, y + kRowTextInset}, system(12), kDim);
        }
    }
    dc.pop_clip();
}

void Inner::render_status(DrawContext& dc) {
    const Rect r(0, size.height - kStatusHeight, size.width, kStatusHeight);
    dc.fill_rect(r, kBar);
    dc.draw_line(Point{0, r.y()}, Point{size.width, r.y()}, kDivider, 1);
    const std::string line = status.fitted(size.width - 2 * kTextInset, width_in(dc, system(12)));
    if (!line.empty()) dc.draw_text(line, Point{kTextInset, r.y() + 5}, system(12), kDim);
}

}  // namespace korvel
