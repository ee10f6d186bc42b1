// What one frame draws, read from a recording draw context.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "src/app/palette.hpp"
#include "testing/explorer/explorer_rig.hpp"

using namespace korvel;
using namespace korvel_testing;
using korvel_core::EntryKind;
using quenta::Color;
using quenta::Point;
using quenta::Rect;

namespace {

// Builds n plain files named file0 to file(n-1) under /sdcard, sized i * 1000, so numbered(3)
// gives sizes 0, 1000 and 2000. The row tests look names up as "file" plus the row index.
std::vector<Entry> numbered(std::size_t n) {
    std::vector<Entry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = "file" + std::to_string(i);
        out.push_back(Entry{name, "/sdcard/" + name, EntryKind::File, i * 1000, {}});
    }
    return out;
}

// Sets the connected fields on the state directly, with no backend involved, so a paint shows a
// connected phone whose label is built from "Pixel 7" and "ADB".
void connect_to(Inner& s, std::vector<Entry> entries) {
    s.serial = "A";
    s.device_name = "Pixel 7";
    s.protocol = "ADB";
    s.entries = std::move(entries);
}

// Returns the first plain or centred text call whose text matches exactly, or nullptr. The pointer
// points into dc.calls, so it is only valid while dc lives.
const DrawCall* text_call(const RecordingDrawContext& dc, const std::string& text) {
    for (const DrawCall& c : dc.calls) {
        if ((c.op == "draw_text" || c.op == "draw_text_centered") && c.text == text) return &c;
    }
    return nullptr;
}

// The fill_rect calls that paint list rows (full width, one row high, not
// the path bar's background).
std::vector<DrawCall> row_fills(const RecordingDrawContext& dc, float width) {
    std::vector<DrawCall> out;
    for (const DrawCall& c : dc.calls_of("fill_rect")) {
        // The path bar's fill has this same shape at (0, 48, 1000, 30), so only its colour keeps
        // it out of the result.
        if (c.rect.height() == 30 && c.rect.width() == width && c.rect.x() == 0 &&
            c.color != palette::kBackground) {
            out.push_back(c);
        }
    }
    return out;
}

// The expected rects leave an 8 wide gap after each button: Devices ends at 80 + 84.8 = 164.8 and
// Up starts at 172.8. Each later button follows the same way.
TEST(ExplorerView, ToolbarButtonsSitAtFixedPlaces) {
    struct Case {
        Btn button;
        const char* label;
        float x, width;
    };
    const Case cases[] = {
        {Btn::Devices, "\u21C4 Devices", 80, 84.8f},
        {Btn::Up, "\u2191 Up", 172.8f, 48.8f},
        {Btn::Refresh, "\u27F3 Refresh", 229.6f, 84.8f},
        {Btn::Download, "\u2913 Download", 322.4f, 92},
        {Btn::Upload, "\u2912 Upload", 422.4f, 77.6f},
        {Btn::NewFolder, "+ Folder", 508, 77.6f},
        {Btn::Delete, "\U0001F5D1 Delete", 593.6f, 77.6f},
    };
    ExplorerRig rig;
    // Both widths expect the same positions, which shows the buttons are laid out from the left
    // and not scaled to the window.
    for (float width : {1000.0f, 720.0f}) {
        rig.state().size = {width, 700};
        auto buttons = rig.state().buttons();
        // Asserted rather than expected, so the loop below cannot index past the end of cases.
        ASSERT_EQ(buttons.size(), std::size(cases));
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            SCOPED_TRACE(cases[i].label);
            EXPECT_EQ(buttons[i].button, cases[i].button);
            EXPECT_STREQ(buttons[i].label, cases[i].label);
            EXPECT_NEAR(buttons[i].rect.x(), cases[i].x, 0.01);
            EXPECT_NEAR(buttons[i].rect.width(), cases[i].width, 0.01);
            EXPECT_EQ(buttons[i].rect.y(), 9);
            EXPECT_EQ(buttons[i].rect.height(), 30);
        }
        // 593.6 + 77.6 is the Delete button's right edge; the label test uses this as the
        // toolbar's last occupied x.
        EXPECT_NEAR(buttons.back().rect.max_x(), 671.2f, 0.01);
    }
}

TEST(ExplorerView, NotConnectedShowsTheHintAndNoPathOrLabel) {
    ExplorerRig rig;
    auto dc = rig.paint();
    const DrawCall* hint =
        text_call(dc, "No device connected \u2014 click \u201C\u21C4 Devices\u201D to scan.");
    ASSERT_TRUE(hint);
    // This is the list's rectangle: 78 is the 48 high toolbar plus the 30 high path bar, and 598
    // is 700 - 78 - 24 for the status bar.
    EXPECT_EQ(hint->rect, Rect(0, 78, 1000, 598));
    EXPECT_EQ(hint->font->size, 15);
    EXPECT_EQ(hint->color, palette::kDim);
    const DrawCall* path = nullptr;
    // The path text is found by position, not by text, because it is empty and text_call("") could
    // match some other empty text.
    for (const DrawCall& c : dc.calls) {
        if (c.op == "draw_text" && c.from == Point{14, 56}) path = &c;
    }
    ASSERT_TRUE(path);
    EXPECT_EQ(path->text, "") << "the path bar is empty";
    EXPECT_EQ(path->font->family.kind, quenta::FontFamily::Monospace);
    for (const DrawCall& c : dc.calls_of("draw_text")) {
        EXPECT_EQ(c.text.find("\U0001F4F1"), std::string::npos) << "no phone label";
    }
}

TEST(ExplorerView, FrameIsDrawnBackToFrontInItsAreas) {
    ExplorerRig rig;
    Inner& s = rig.state();
    connect_to(s, numbered(3));
    s.path = "/sdcard/DCIM";
    s.status.show("3 items");
    auto dc = rig.paint();
    ASSERT_FALSE(dc.calls.empty());
    // The whole-window background must be the first call, so that everything drawn later lands on
    // top of it.
    EXPECT_EQ(dc.calls[0].op, "fill_rect");
    EXPECT_EQ(dc.calls[0].rect, Rect(0, 0, 1000, 700));
    EXPECT_EQ(dc.calls[0].color, palette::kBackground);

    auto fills = dc.calls_of("fill_rect");
    auto has_fill = [&](Rect r, Color c) {
        return std::any_of(fills.begin(), fills.end(),
                           [&](const DrawCall& f) { return f.rect == r && f.color == c; });
    };
    EXPECT_TRUE(has_fill(Rect(0, 0, 1000, 48), palette::kBar));
    EXPECT_TRUE(has_fill(Rect(0, 48, 1000, 30), palette::kBackground));
    EXPECT_TRUE(has_fill(Rect(0, 676, 1000, 24), palette::kBar));

    std::vector<std::pair<Point, Point>> lines;
    for (const DrawCall& c : dc.calls_of("draw_line")) {
        EXPECT_EQ(c.color, palette::kDivider);
        EXPECT_EQ(c.width, 1);
        lines.emplace_back(c.from, c.to);
    }
    // The three dividers sit under the toolbar (48), under the path bar (78) and above the status
    // bar (700 - 24 = 676).
    EXPECT_EQ(lines, (std::vector<std::pair<Point, Point>>{
                         {{0, 48}, {1000, 48}}, {{0, 78}, {1000, 78}}, {{0, 676}, {1000, 676}}}));

    const DrawCall* path = text_call(dc, "/sdcard/DCIM");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->from, (Point{14, 56}));
    EXPECT_EQ(path->font->size, 12);

    const std::string label = "\U0001F4F1 Pixel 7 \u00B7 via ADB";
    const DrawCall* phone = text_call(dc, label);
    ASSERT_TRUE(phone);
    // Measured with the same recording context and the System 13 font, so the expected x is the
    // label right-aligned 16 in from the edge, whatever widths the context reports.
    const float w = dc.measure_text(label, quenta::Font(quenta::FontFamily::System, 13)).width;
    EXPECT_EQ(phone->from, (Point{1000 - w - 16, 16.5f}));
    EXPECT_EQ(phone->color, palette::kDim);

    const DrawCall* status = text_call(dc, "3 items");
    ASSERT_TRUE(status);
    // 681 is the status bar's top (676) plus 5.
    EXPECT_EQ(status->from, (Point{14, 681}));

    // The list is clipped to its own rectangle, and the clip is closed.
    auto clips = dc.calls_of("push_clip");
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].rect, Rect(0, 78, 1000, 598));
    EXPECT_EQ(dc.calls_of("pop_clip").size(), 1u);
}

// While a listing is started, the status text is drawn with an hourglass prefix even though show()
// was given the text without it. With no entries yet, the list shows no centred message at all.
TEST(ExplorerView, ListStatesAndTheBusyMark) {
    struct Case {
        const char* name;
        bool busy;
        std::size_t entries;
        const char* list_text;  // centred message, or nullptr for none
        std::string status;
    };
    const Case cases[] = {
        {"an empty folder", false, 0, "Empty folder", "0 items"},
        {"the first listing still running", true, 0, nullptr, "\u23F3 Opening /sdcard\u2026"},
        {"rows", false, 2, nullptr, "0 items"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        Inner& s = rig.state();
        connect_to(s, numbered(c.entries));
        if (c.busy) s.status.listing_started();
        s.status.show(c.busy ? "Opening /sdcard\u2026" : "0 items");
        auto dc = rig.paint();
        auto centred = dc.calls_of("draw_text_centered");
        // Only centred texts whose rect starts at the list's top (y 78) count, so centred text in
        // other areas is ignored.
        std::size_t messages = std::count_if(centred.begin(), centred.end(),
                                             [](const DrawCall& d) { return d.rect.y() == 78; });
        EXPECT_EQ(messages, c.list_text ? 1u : 0u);
        if (c.list_text) {
            ASSERT_TRUE(text_call(dc, c.list_text));
            EXPECT_EQ(text_call(dc, c.list_text)->font->size, 14);
        }
        EXPECT_TRUE(text_call(dc, c.status));
        // Two entries give one fill, for row 1; row 0 stays background. No entries give no fills.
        EXPECT_EQ(row_fills(dc, 1000).size(), c.entries / 2);
    }
}

TEST(ExplorerView, OnlyAFolderThatWasListedIsCalledEmpty) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Pixel 7").add_dir("A", "/sdcard");
    // The first listing fails with a device-not-found error, and the failure text below shows how
    // that error is worded to the user. fail_once leaves the refresh's listing to succeed.
    rig.adb->fail_once(BackendOp::ListDir, korvel_core::Error("device 'A' not found"));
    // Held, so the paint below cannot take the listing's answer first.
    auto held = rig.hold_listing("A", "/sdcard");
    rig.state().connect(rig.conn("A", "Pixel 7", "ADB"));
    EXPECT_FALSE(text_call(rig.paint(), "Empty folder")) << "while the listing runs";
    held->open();
    ASSERT_TRUE(rig.settle());
    auto failed = rig.paint();
    EXPECT_FALSE(text_call(failed, "Empty folder")) << "an unplugged phone is not empty";
    // The failure replaces the empty-folder message rather than sitting alongside it.
    EXPECT_TRUE(text_call(failed, "Couldn't open /sdcard: the phone was disconnected"));

    rig.state().refresh();
    ASSERT_TRUE(rig.settle());
    // The refresh lists the folder, which has no files, so only now is it called empty.
    EXPECT_TRUE(text_call(rig.paint(), "Empty folder"));
}

// Where a drawn text ends, as the recording context measures it.
float text_end(RecordingDrawContext& dc, const DrawCall& call) {
    // Uses the call's own font, so the result matches what was drawn.
    return call.from.x + dc.measure_text(call.text, *call.font).width;
}

TEST(ExplorerView, LongTextsEndInAnEllipsisBeforeTheNextText) {
    const float last_button_end = 671.2f;
    // 8 + 120 + 7 = 135 characters, well over the 60 below which a path is drawn whole.
    const std::string long_path = "/sdcard/" + std::string(120, 'f') + "/Camera";
    struct Case {
        const char* name;
        float width;
        std::string device_name;
        std::string path;
        bool label_shortened;
        bool label_in_toolbar;  // else at the path bar's right end
    };
    const Case cases[] = {
        {"a short label in a wide window", 1000, "Pixel 7", "/sdcard", false, true},
        {"a short label at the minimum width", 720, "Pixel 7", "/sdcard", false, false},
        {"a long name in a wide window", 1000, std::string(60, 'P'), "/sdcard", true, true},
        {"a long name at the minimum width", 720, std::string(60, 'P'), "/sdcard", true, false},
        {"a long path beside the label", 720, "Pixel 7", long_path, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        Inner& s = rig.state();
        // A 300 character folder name in row 0, a 300 character file name with a large size in row
        // 1 and a short name in row 2. Names are drawn at x 42, 7.5 below each row's top, so at y
        // 85.5, 115.5 and 145.5.
        connect_to(s, {Entry{std::string(300, 'd'), "/sdcard/dir", EntryKind::Dir, 0, {}},
                       Entry{std::string(300, 'n') + ".jpg",
                             "/sdcard/long.jpg",
                             EntryKind::File,
                             123456789,
                             {}},
                       Entry{"short.txt", "/sdcard/short.txt", EntryKind::File, 5, {}}});
        s.device_name = c.device_name;
        s.path = c.path;
        s.size = {c.width, 600};
        auto dc = rig.paint();
        const std::string full = "\U0001F4F1 " + c.device_name + " \u00B7 via ADB";
        const std::vector<DrawCall> texts = dc.calls_of("draw_text");
        const DrawCall* label = nullptr;
        const DrawCall* path = nullptr;
        for (const DrawCall& d : texts) {
            if (d.text.starts_with("\U0001F4F1")) label = &d;
            if (d.from == Point{14, 56}) path = &d;
        }
        ASSERT_TRUE(label && path);
        EXPECT_EQ(label->text == full, !c.label_shortened) << label->text;
        // The icon and the protocol stay, and at least the name's start.
        EXPECT_TRUE(label->text.starts_with("\U0001F4F1 " + c.device_name.substr(0, 1)))
            << label->text;
        EXPECT_TRUE(label->text.ends_with(" \u00B7 via ADB")) << label->text;
        if (c.label_shortened) {
            EXPECT_NE(label->text.find("\u2026 \u00B7 via ADB"), std::string::npos) << label->text;
        }
        // The 0.01 allows for float rounding when the shortened label exactly fills the space up
        // to the 16 right inset.
        EXPECT_LE(text_end(dc, *label), c.width - 16 + 0.01f);
        EXPECT_EQ(label->color, palette::kDim);
        if (c.label_in_toolbar) {
            EXPECT_EQ(label->from.y, 16.5f);
            EXPECT_GT(label->from.x, last_button_end) << "clear of the Delete button";
            EXPECT_EQ(path->text, c.path);
        } else {
            // At 720 the label does not fit beside the buttons. It moves to the path bar, at 48
            // plus the same 7.5 offset.
            EXPECT_EQ(label->from.y, 48 + 7.5f) << "in the path bar";
            EXPECT_LT(text_end(dc, *path), label->from.x) << "the path runs under the label";
            // "/sdcard" (7 characters) must be drawn whole; the 135 character path must be
            // shortened but keep its "/sdcard" start and its "/Camera" end.
            EXPECT_EQ(path->text == c.path, c.path.size() < 60) << path->text;
            EXPECT_TRUE(path->text.starts_with("/sdcard")) << path->text;
            // The second test covers the whole "/sdcard", which does not end in "/Camera".
            EXPECT_TRUE(path->text.ends_with("/Camera") || path->text == c.path) << path->text;
        }

        // Rows: the file's name stops before its size, the folder's before
        // the right inset; a short name is drawn whole.
        auto rows = dc.calls_of("draw_text");
        auto at_row = [&](float y, float x) -> const DrawCall* {
            for (const DrawCall& d : rows)
                if (d.from.y == y && d.from.x == x) return &d;
            return nullptr;
        };
        const DrawCall* dir_name = at_row(78 + 7.5f, 42);
        const DrawCall* file_name = at_row(78 + 30 + 7.5f, 42);
        const DrawCall* short_name = at_row(78 + 60 + 7.5f, 42);
        ASSERT_TRUE(dir_name && file_name && short_name);
        EXPECT_TRUE(dir_name->text.ends_with("\u2026"));
        EXPECT_LE(text_end(dc, *dir_name), c.width - 16 + 0.01f);
        EXPECT_TRUE(file_name->text.ends_with("\u2026"));
        const DrawCall* size_text = text_call(dc, korvel_core::human_size(123456789));
        ASSERT_TRUE(size_text);
        EXPECT_LT(text_end(dc, *file_name), size_text->from.x) << "the name runs under the size";
        EXPECT_EQ(short_name->text, "short.txt");
    }
}

// The expected ranges start at scroll / 30 rounded down and cover at most 21 rows, cut off at the
// entry count. Scroll 45 gives rows 1 to 21. Scroll 2402, the largest for 100 rows (3000 - 598),
// gives rows 80 to 99.
TEST(ExplorerView, OnlyVisibleRowsAreDrawnWithGlobalZebraParity) {
    struct Case {
        const char* name;
        std::size_t entries;
        float scroll;
        std::size_t first, last;  // drawn rows, last excluded
    };
    const Case cases[] = {
        {"top of 100", 100, 0, 0, 21},      {"mid-row offset", 100, 45, 1, 22},
        {"end of 100", 100, 2402, 80, 100}, {"middle of 100,000", 100000, 1500000, 50000, 50021},
        {"short folder", 5, 0, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        Inner& s = rig.state();
        connect_to(s, numbered(c.entries));
        s.scroll = c.scroll;
        // Two rows below the first drawn row, so the selected row is always on screen.
        s.selection = c.first + 2;
        auto dc = rig.paint();
        std::vector<std::string> icons_and_names;
        std::vector<float> name_ys;
        for (const DrawCall& t : dc.calls_of("draw_text")) {
            if (t.from.x == 42) {
                icons_and_names.push_back(t.text);
                name_ys.push_back(t.from.y);
            }
        }
        ASSERT_EQ(icons_and_names.size(), c.last - c.first);
        EXPECT_EQ(icons_and_names.front(), "file" + std::to_string(c.first));
        EXPECT_EQ(icons_and_names.back(), "file" + std::to_string(c.last - 1));
        // For scroll 45 this is 78 + 30 - 45 + 7.5 = 70.5, above the list's top; the list clip
        // hides the part that sticks out.
        EXPECT_EQ(name_ys.front(), 78 + static_cast<float>(c.first) * 30 - c.scroll + 7.5f);

        for (const DrawCall& f : row_fills(dc, 1000)) {
            const auto row =
                static_cast<std::size_t>(std::lround((f.rect.y() - 78 + c.scroll) / 30));
            if (row == c.first + 2) {
                EXPECT_EQ(f.color, palette::kSelection);
            } else {
                // Parity comes from the row's index in the whole listing, not its place on screen:
                // with scroll 45 the first drawn row is row 1 and it is striped.
                EXPECT_EQ(row % 2, 1u) << "even rows stay background";
                EXPECT_EQ(f.color, palette::kZebra);
            }
        }
    }
}

TEST(ExplorerView, RowsShowIconsAndSizesExceptForFolders) {
    ExplorerRig rig;
    Inner& s = rig.state();
    connect_to(s, {Entry{"DCIM", "/sdcard/DCIM", EntryKind::Dir, 4096, {}},
                   Entry{"a.jpg", "/sdcard/a.jpg", EntryKind::File, 2048, {}},
                   Entry{"link", "/sdcard/link", EntryKind::Symlink, 7, {}},
                   Entry{"pipe", "/sdcard/pipe", EntryKind::Other, 0, {}}});
    auto dc = rig.paint();
    std::vector<std::string> icons, sizes;
    for (const DrawCall& t : dc.calls_of("draw_text")) {
        // The y limits keep out the path bar (56) and status bar (681) texts, which also start at
        // x 14.
        if (t.from.x == 14 && t.from.y > 78 && t.from.y < 676) icons.push_back(t.text);
        if (t.font->size == 12 && t.color == palette::kDim && t.from.y > 78 && t.from.y < 676) {
            sizes.push_back(t.text);
            const float w = dc.measure_text(t.text, *t.font).width;
            EXPECT_EQ(t.from.x, 1000 - w - 16);
        }
    }
    EXPECT_EQ(icons,
              (std::vector<std::string>{"\U0001F4C1", "\U0001F4C4", "\U0001F517", "\U0001F4C4"}));
    // The folder's 4096 gets no size text; the symlink and the Other entry get sizes, and Other
    // gets the file icon.
    EXPECT_EQ(sizes, (std::vector<std::string>{"2.0 KB", "7 B", "0 B"}));
}

TEST(ExplorerView, ListGeometryFollowsTheWindow) {
    struct Case {
        float height;
        std::size_t entries;
        float list_height, max_scroll;
    };
    // The list height is the window height minus 78 and 24. max_scroll is entries * 30 minus that
    // height, never below 0: 3000 - 598 = 2402, 300 < 598 gives 0. At height 90 the list height is
    // clamped to 0, so max_scroll is 3 * 30 = 90.
    const Case cases[] = {
        {700, 100, 598, 2402},
        {700, 10, 598, 0},
        {480, 100, 378, 2622},
        {90, 3, 0, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        ExplorerRig rig;
        Inner& s = rig.state();
        s.size = {1000, c.height};
        s.entries = numbered(c.entries);
        EXPECT_EQ(s.list_rect(), Rect(0, 78, 1000, c.list_height));
        EXPECT_EQ(s.max_scroll(), c.max_scroll);
    }
}

}  // namespace
