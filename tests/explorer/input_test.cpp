// Clicks, double clicks, keys and the wheel.
#include <gtest/gtest.h>

#include "testing/explorer/explorer_rig.hpp"

using namespace korvel;
using namespace korvel_testing;
using korvel_core::EntryKind;
using quenta::KeyCode;
using quenta::Modifiers;
using std::chrono::milliseconds;

namespace {

// Builds n folder entries named dir0, dir1, … under /sdcard, each of size 0, so every row can be
// opened and its name tells which row opened.
std::vector<Entry> folders(std::size_t n) {
    std::vector<Entry> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = "dir" + std::to_string(i);
        out.push_back(Entry{name, "/sdcard/" + name, EntryKind::Dir, 0, {}});
    }
    return out;
}

// Connected to phone A at /sdcard with these entries, nothing running.
void connected(ExplorerRig& rig, std::vector<Entry> entries) {
    // The fake ADB must know phone A before the state points its serial and backend at it.
    rig.adb->add_phone("A", "Phone A");
    Inner& s = rig.state();
    s.serial = "A";
    s.backend = rig.adb;
    s.entries = std::move(entries);
    // Starting from "idle" lets each test tell whether an input started anything: any navigation
    // replaces it with an "Opening …" or scanning message.
    s.status.show("idle");
}

// The y of a point inside list row `row` with the list unscrolled.
float row_y(std::size_t row) {
    // Row top plus 10 points lands inside the row; for example row 3 gives 78 + 3 × 30 + 10 = 178.
    return 78 + static_cast<float>(row) * 30 + 10;
}

TEST(ExplorerInput, ToolbarHitTests) {
    struct Case {
        const char* name;
        float x, y;
        std::string path;    // after the click
        std::string status;  // after the click
        bool picker_requested;
    };
    // Devices, Up and Refresh each have one hit that changes something: Devices requests the
    // picker, Up opens /sdcard, and Refresh reopens /sdcard/dir0. The other points are inside the
    // toolbar's gaps or on the path and status bars, and they change nothing.
    const Case cases[] = {
        {"corner of Devices", 80, 9, "/sdcard/dir0", "Scanning for devices\u2026", true},
        {"gap between Devices and Up", 168, 20, "/sdcard/dir0", "idle", false},
        {"Up", 190, 24, "/sdcard", "Opening /sdcard\u2026", false},
        {"Refresh", 250, 38.9f, "/sdcard/dir0", "Opening /sdcard/dir0\u2026", false},
        {"toolbar right of the buttons", 700, 20, "/sdcard/dir0", "idle", false},
        {"path bar", 300, 60, "/sdcard/dir0", "idle", false},
        {"status bar", 300, 690, "/sdcard/dir0", "idle", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        connected(rig, folders(3));
        Inner& s = rig.state();
        // A subfolder with row 1 selected, so both Up and a stray list click would show in the
        // path or the selection.
        s.path = "/sdcard/dir0";
        s.selection = 1;
        s.on_click(c.x, c.y);
        EXPECT_EQ(s.path, c.path);
        EXPECT_EQ(s.status.text(), c.status);
        EXPECT_EQ(s.picker_requested, c.picker_requested);
        // Only clicks that left the path alone must leave the selection; a navigation is free to
        // reset it.
        if (c.path == "/sdcard/dir0") {
            EXPECT_EQ(s.selection, 1u) << "the list was not clicked";
        }
    }
}

TEST(ExplorerInput, ListClicksSelectByArithmetic) {
    struct Case {
        const char* name;
        float y, scroll;
        std::optional<std::size_t> selection;
    };
    // The row is (y + scroll − 78) / 30, rounded down; for example (100 + 45 − 78) / 30 ≈ 2.2
    // gives row 2, and 229 gives row 5, which is past the five folders.
    const Case cases[] = {
        {"top edge of the list is row 0", 78, 0, 0},
        {"y 108 is row 1", 108, 0, 1},
        {"scrolled by 45", 100, 45, 2},
        {"below the last row clears", 78 + 5 * 30 + 1, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        connected(rig, folders(5));
        Inner& s = rig.state();
        // Starting at row 4 makes a cleared selection visible as nullopt rather than an unchanged
        // value.
        s.selection = 4;
        s.scroll = c.scroll;
        s.on_click(500, c.y);
        EXPECT_EQ(s.selection, c.selection);
    }
}

TEST(ExplorerInput, DoubleClickIsStrictlyUnder400Milliseconds) {
    struct Click {
        // Row 99 is drawn at row_y(7), under the five folders, so that click hits empty list
        // space.
        std::size_t row;  // 99: below the last row
        int after_ms;     // since the previous click
    };
    struct Case {
        const char* name;
        std::vector<Click> clicks;
        bool opens;
    };
    // The last case's clicks land at 0, 500 and 800 ms: the first pair is too slow, and the second
    // pair, 300 ms apart, opens dir3. A click on empty space between two row clicks does not break
    // the pair.
    const Case cases[] = {
        {"same row at 399 ms", {{3, 0}, {3, 399}}, true},
        {"same row at 400 ms", {{3, 0}, {3, 400}}, false},
        {"rows 3 and 4", {{3, 0}, {4, 10}}, false},
        {"a click below the rows in between does not count", {{3, 0}, {99, 100}, {3, 100}}, true},
        {"a third click within 400 ms of the second", {{3, 0}, {3, 500}, {3, 300}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        connected(rig, folders(5));
        Inner& s = rig.state();
        for (const Click& k : c.clicks) {
            // The fake clock moves before each click, so after_ms is measured from the previous
            // click and not from the start.
            rig.clock->advance(milliseconds(k.after_ms));
            s.on_click(500, k.row == 99 ? row_y(7) : row_y(k.row));
        }
        EXPECT_EQ(s.path, c.opens ? "/sdcard/dir3" : "/sdcard");
    }
}

TEST(ExplorerInput, Keys) {
    struct Case {
        const char* name;
        KeyCode key;
        Modifiers mods;
        std::string path;
        std::string status;
        std::optional<std::size_t> selection;
    };
    const Modifiers none{};
    // By the case names, the first field is shift, the third is option and the fourth is command.
    const Modifiers command{false, false, false, true};
    const Case cases[] = {
        {"command-R refreshes", KeyCode::R, command, "/sdcard/dir0", "Opening /sdcard/dir0\u2026",
         1},
        {"R alone does nothing", KeyCode::R, none, "/sdcard/dir0", "idle", 1},
        {"shift-R does nothing",
         KeyCode::R,
         {true, false, false, false},
         "/sdcard/dir0",
         "idle",
         1},
        {"option-R does nothing",
         KeyCode::R,
         {false, false, true, false},
         "/sdcard/dir0",
         "idle",
         1},
        {"command with shift still refreshes",
         KeyCode::R,
         {true, false, false, true},
         "/sdcard/dir0",
         "Opening /sdcard/dir0\u2026",
         1},
        {"Return opens the selection", KeyCode::Return, none, "/sdcard/dir1",
         "Opening /sdcard/dir1\u2026", std::nullopt},
        {"Backspace goes up", KeyCode::Backspace, none, "/sdcard", "Opening /sdcard\u2026",
         std::nullopt},
        {"Up", KeyCode::Up, none, "/sdcard/dir0", "idle", 0},
        {"Down", KeyCode::Down, none, "/sdcard/dir0", "idle", 2},
        {"other keys do nothing", KeyCode::Escape, command, "/sdcard/dir0", "idle", 1},
    };
    // Every key case runs again with the picker shown, to check that the same keys act on the list
    // and leave picker_open as it was.
    for (bool picker : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (picker ? ", picker shown" : ""));
            ExplorerRig rig;
            connected(rig, folders(3));
            Inner& s = rig.state();
            s.path = "/sdcard/dir0";
            s.selection = 1;
            s.picker_open = picker;
            // Two connections give the picker something to list, so a key that reached the picker
            // could change it.
            s.conns = {rig.conn("A", "Phone A", "ADB"), rig.conn("B", "Phone B", "ADB")};
            rig.app().key_down(c.key, c.mods);
            EXPECT_EQ(s.path, c.path);
            EXPECT_EQ(s.status.text(), c.status);
            EXPECT_EQ(s.selection, c.selection);
            EXPECT_EQ(s.picker_open, picker) << "keys never touch the picker";
        }
    }
}

TEST(ExplorerInput, MoveSelectionClampsAtBothEnds) {
    ExplorerRig rig;
    connected(rig, folders(3));
    Inner& s = rig.state();
    // Three folders: with nothing selected, Down selects row 0, and each later step stops at row 2
    // going down and at row 0 going up.
    const std::pair<int32_t, std::size_t> steps[] = {{+1, 0}, {+1, 1}, {+1, 2}, {+1, 2},
                                                     {-1, 1}, {-1, 0}, {-1, 0}};
    for (auto [step, expected] : steps) {
        s.move_selection(step);
        EXPECT_EQ(s.selection, expected);
    }
    // Up from no selection also lands on the first row instead of staying empty.
    s.selection.reset();
    s.move_selection(-1);
    EXPECT_EQ(s.selection, 0u) << "with nothing selected Up selects the first row";

    // With no rows, there is nothing to select in either direction.
    s.entries.clear();
    s.selection.reset();
    s.move_selection(+1);
    EXPECT_FALSE(s.selection);
}

TEST(ExplorerInput, EnsureVisibleScrollsTheRowIntoTheList) {
    struct Case {
        const char* name;
        float scroll;
        std::size_t row;
        float after;
    };
    // The list is 598 high at the default window size.
    const Case cases[] = {
        {"row above the view", 300, 2, 60},
        {"row below the view", 0, 25, 26 * 30 - 598},
        {"row already visible", 30, 5, 30},
        {"not clamped to max_scroll", 0, 99, 100 * 30 - 598},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        connected(rig, folders(100));
        Inner& s = rig.state();
        s.scroll = c.scroll;
        // The scroll changes only if the row is outside the view: row 2 (top 60) sets the scroll
        // to 60, and row 25 (bottom 780) sets it to 780 − 598 = 182.
        s.ensure_visible(c.row);
        EXPECT_EQ(s.scroll, c.after);
    }
}

TEST(ExplorerInput, WheelScrollsWithinTheList) {
    ExplorerRig rig;
    connected(rig, folders(100));
    Inner& s = rig.state();
    // A positive delta scrolls up, so at offset 0 it is clamped there; a negative delta scrolls
    // down.
    s.on_scroll(40);
    EXPECT_EQ(s.scroll, 0) << "wheel up at the top";
    s.on_scroll(-40);
    EXPECT_EQ(s.scroll, 40);
    s.on_scroll(-100000);
    // max_scroll is 100 rows × 30 − 598 = 2402.
    EXPECT_EQ(s.scroll, 2402) << "never past max_scroll";

    // A taller window leaves the offset until the wheel moves again.
    s.size = {1000, 1200};
    // The list grows by the extra 500 points to 1098, so 3000 − 1098 = 1902; the stored offset is
    // only clamped on the next wheel event, even one of −1.
    EXPECT_EQ(s.max_scroll(), 1902);
    EXPECT_EQ(s.scroll, 2402);
    s.on_scroll(-1);
    EXPECT_EQ(s.scroll, 1902);
}

}  // namespace
