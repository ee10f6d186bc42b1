// The device picker: its two stages, geometry, texts and click rules.
#include <gtest/gtest.h>

#include "src/app/palette.hpp"
#include "testing/explorer/explorer_rig.hpp"

using namespace korvel;
using namespace korvel_testing;
using quenta::Point;
using quenta::Rect;

namespace {

// Rows and panels are hit at their middle so a click lands inside whatever rectangle the geometry
// reports, whatever the window size.
Point centre(const Rect& r) {
    return Point{r.mid_x(), r.mid_y()};
}

// Returns the first draw_text call whose text matches exactly, or nullptr when none does, so
// callers assert on the pointer before reading its position or colour.
const DrawCall* text_at(const RecordingDrawContext& dc, const std::string& text) {
    for (const DrawCall& c : dc.calls) {
        if (c.op == "draw_text" && c.text == text) return &c;
    }
    return nullptr;
}

// The picker open on the given scan, as a scan result would open it.
void open_on(ExplorerRig& rig, std::vector<Conn> conns) {
    // Goes through handle_msg with a Devices message, the same path a finished scan takes, so the
    // picker is opened by the state's own rules and not by setting its fields.
    rig.state().handle_msg(BackendMsg{BackendMsg::Devices{std::move(conns)}});
    ASSERT_TRUE(rig.state().picker_open);
}

TEST(DevicePicker, GeometryFollowsTheWindowAndTheRows) {
    struct Case {
        const char* name;
        float width, height;
        std::size_t phones;
        Rect panel;
    };
    // The expected panels agree with a panel centred in the window and 64 + 54 per row + 16 tall:
    // two phones give 188, so at 1000×700 x is (1000 − 520) / 2 = 240 and y is (700 − 188) / 2 =
    // 256. Ten phones give 620, so at a height of 480 y is (480 − 620) / 2 = −70. At 500 wide the
    // panel narrows to 420, leaving 40 on each side.
    const Case cases[] = {
        {"1000 wide, two phones", 1000, 700, 2, Rect(240, 256, 520, 188)},
        {"the minimum width", 720, 480, 2, Rect(100, 146, 520, 188)},
        {"narrower than the panel", 500, 480, 1, Rect(40, 173, 420, 134)},
        {"more phones than fit grow past the edges", 1000, 480, 10, Rect(240, -70, 520, 620)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        std::vector<Conn> conns;
        for (std::size_t i = 0; i < c.phones; ++i) {
            conns.push_back(rig.conn("S" + std::to_string(i), "Phone", "ADB"));
        }
        // Without the Devices-button flag, a scan that finds a single phone with one protocol
        // connects at once and opens no picker, so there would be no rows to measure.
        if (c.phones == 1) rig.state().picker_requested = true;
        open_on(rig, conns);
        Inner& s = rig.state();
        // The size is set after the picker opens, and picker_geom is asked afterwards, so the
        // geometry must follow the current window size rather than the size at opening.
        s.size = {c.width, c.height};
        PickerGeom g = s.picker_geom();
        EXPECT_EQ(g.panel, c.panel);
        EXPECT_EQ(g.header, 64);
        EXPECT_EQ(g.row_height, 46);
        auto rows = s.picker_row_rects();
        ASSERT_EQ(rows.size(), c.phones);
        // Rows are inset 16 on each side and start below the 64-high header; a 46-high row with a
        // step of 54 leaves 8 between rows.
        EXPECT_EQ(rows[0], Rect(c.panel.x() + 16, c.panel.y() + 64, c.panel.width() - 32, 46));
        EXPECT_EQ(rows.back().y(), c.panel.y() + 64 + static_cast<float>(c.phones - 1) * 54);
    }
}

// Two connections that share the serial X form one group, so stage one shows a single row, and
// choosing it opens stage two with Back, ADB and MTP.
TEST(DevicePicker, OnePhoneBothWaysGoesThroughTheProtocolStage) {
    ExplorerRig rig;
    rig.adb->add_phone("X1", "Pixel 7");
    rig.mtp->add_phone("X1", "Pixel");
    open_on(rig, {rig.conn("X1", "Pixel 7", "ADB"), rig.conn("X1", "Pixel", "MTP")});
    Inner& s = rig.state();
    // The count is of phones (groups), not of connections: two connections here, one device.
    EXPECT_EQ(s.status.text(), "1 device(s) \u2014 choose one");

    auto stage1 = rig.paint();
    EXPECT_TRUE(text_at(stage1, "Choose a device"));
    const DrawCall* name = text_at(stage1, "\U0001F4F1 Pixel 7");
    const DrawCall* detail = text_at(stage1, "X1 \u00B7 ADB / MTP");
    ASSERT_TRUE(name && detail);
    const Rect row0 = s.picker_row_rects()[0];
    // Both lines of a row start 14 in from its left edge, the name at 8 and the detail at 26 below
    // its top.
    EXPECT_EQ(name->from, (Point{row0.x() + 14, row0.y() + 8}));
    EXPECT_EQ(detail->from, (Point{row0.x() + 14, row0.y() + 26}));
    EXPECT_EQ(detail->color, palette::kDim);

    const Point p = centre(row0);
    s.on_click(p.x, p.y);
    EXPECT_TRUE(s.picker_stage2);
    EXPECT_EQ(s.chosen, "X1");
    // Three rows make the panel 64 + 3 × 54 + 16 = 242 high.
    EXPECT_EQ(s.picker_row_count(), 3u);
    EXPECT_EQ(s.picker_geom().panel.height(), 242);

    auto stage2 = rig.paint();
    EXPECT_TRUE(text_at(stage2, "Connect to Pixel 7"));
    const Rect back = s.picker_row_rects()[0];
    const DrawCall* back_text = text_at(stage2, "\u2190 Back");
    ASSERT_TRUE(back_text);
    // The Back row holds a single line, so it sits lower in its row than the two-line rows.
    EXPECT_EQ(back_text->from, (Point{back.x() + 14, back.y() + 15.5f}));
    struct Row {
        const char* label;
        const char* hint;
        quenta::Color colour;
    };
    // The two hints are drawn in different colours: the ADB one in kDim, the MTP one in kHint.
    const Row rows[] = {
        {"via ADB", "Full features \u00B7 needs USB debugging", palette::kDim},
        {"via MTP", "Plug-and-play \u00B7 no dev mode needed", palette::kHint},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(rows[i].label);
        const Rect r = s.picker_row_rects()[i + 1];
        const DrawCall* label = text_at(stage2, rows[i].label);
        const DrawCall* hint = text_at(stage2, rows[i].hint);
        ASSERT_TRUE(label && hint);
        EXPECT_EQ(label->from, (Point{r.x() + 14, r.y() + 8}));
        EXPECT_EQ(hint->from, (Point{r.x() + 14, r.y() + 26}));
        EXPECT_EQ(hint->color, rows[i].colour);
    }

    // Back, then the same phone again, then MTP.
    s.on_click(centre(back).x, centre(back).y);
    // Back clears the chosen serial and returns to one row per phone, so the same first-row point
    // opens the phone again.
    EXPECT_FALSE(s.picker_stage2);
    EXPECT_FALSE(s.chosen);
    EXPECT_EQ(s.picker_row_count(), 1u);
    s.on_click(p.x, p.y);
    const Point mtp = centre(s.picker_row_rects()[2]);
    s.on_click(mtp.x, mtp.y);
    // Picking a protocol closes the picker, clears every picker flag and connects at once; the
    // listing it starts shows as the status text.
    EXPECT_FALSE(s.picker_open || s.picker_stage2 || s.picker_requested || s.chosen);
    EXPECT_EQ(s.serial, "X1");
    EXPECT_STREQ(s.protocol, "MTP");
    EXPECT_EQ(s.device_name, "Pixel");
    EXPECT_EQ(s.status.text(), "Opening /sdcard\u2026");
}

// With only one protocol there is nothing to ask in stage two, so a click on the phone's row
// connects and closes the picker.
TEST(DevicePicker, APhoneWithOneProtocolConnectsAtOnce) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Phone A");
    rig.state().picker_requested = true;  // the Devices button
    open_on(rig, {rig.conn("A", "Phone A", "ADB")});
    Inner& s = rig.state();
    ASSERT_EQ(s.picker_row_count(), 1u);
    const Point p = centre(s.picker_row_rects()[0]);
    s.on_click(p.x, p.y);
    EXPECT_FALSE(s.picker_open);
    EXPECT_EQ(s.serial, "A");
}

// A click outside the rows may close the picker only when a connection is there to return to; with
// none, closing would leave a window with no phone and no way to choose one.
TEST(DevicePicker, ClicksBesideTheRowsCloseItOnlyWhenConnected) {
    struct Case {
        const char* name;
        bool connected;
        bool stage2;
        bool closes;
    };
    const Case cases[] = {
        {"connected, stage 1", true, false, true},
        {"connected, stage 2", true, true, true},
        {"not connected", false, false, false},
        {"not connected, stage 2", false, true, false},
    };
    enum Where { Backdrop, Title, BelowThePanel };
    for (const Case& c : cases) {
        for (Where where : {Backdrop, Title, BelowThePanel}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(where));
            ExplorerRig rig;
            Inner& s = rig.state();
            if (c.connected) {
                s.serial = "old";
                s.backend = rig.adb;
                s.status.show("idle");
            }
            open_on(rig, {rig.conn("X", "Pixel", "ADB"), rig.conn("X", "Pixel", "MTP")});
            if (c.stage2) {
                const Point row = centre(s.picker_row_rects()[0]);
                s.on_click(row.x, row.y);
                ASSERT_TRUE(s.picker_stage2);
            }
            const std::string status = s.status.text();
            // Set just before the click, so the test can see that closing clears it.
            s.picker_requested = true;
            const Rect panel = s.picker_geom().panel;
            // Three spots outside every row: the window corner behind the overlay, the title
            // inside the panel, and the 16-high strip below the last row.
            const Point p = where == Backdrop ? Point{5, 5}
                            : where == Title  ? Point{panel.x() + 30, panel.y() + 25}
                                              : Point{panel.mid_x(), panel.max_y() - 4};
            s.on_click(p.x, p.y);
            EXPECT_EQ(s.picker_open, !c.closes);
            if (c.closes) {
                EXPECT_FALSE(s.picker_stage2 || s.picker_requested || s.chosen);
                EXPECT_EQ(s.serial, "old") << "the previous connection stays";
            }
            // Whether or not it closes the picker, the click must reach nothing else: no status
            // change, no selection, no navigation.
            EXPECT_EQ(s.status.text(), status) << "the status line keeps its text";
            EXPECT_FALSE(s.selection) << "the list beneath is not clicked";
            EXPECT_EQ(s.path, "/sdcard") << "nor the toolbar";
        }
    }
}

// The overlay index keeps the last kOverlay fill; when there is none it stays at calls.size(), and
// the ASSERT_LT stops the test before indexing.
TEST(DevicePicker, DrawnLastOverADimmedWindow) {
    ExplorerRig rig;
    open_on(rig, {rig.conn("A", "Phone A", "ADB"), rig.conn("B", "Phone B", "MTP")});
    auto dc = rig.paint();
    std::size_t overlay = dc.calls.size();
    for (std::size_t i = 0; i < dc.calls.size(); ++i) {
        if (dc.calls[i].op == "fill_rect" && dc.calls[i].color == palette::kOverlay) overlay = i;
    }
    ASSERT_LT(overlay, dc.calls.size());
    EXPECT_EQ(dc.calls[overlay].rect, Rect(0, 0, 1000, 700));
    // Every clip pushed while drawing the panel must be popped again, or the clip would leak into
    // later drawing.
    EXPECT_EQ(dc.calls_of("push_clip").size(), dc.calls_of("pop_clip").size());
    for (std::size_t i = 0; i < overlay; ++i) {
        EXPECT_NE(dc.calls[i].text, "Choose a device") << "the picker comes after the window";
    }
    const Rect panel = rig.state().picker_geom().panel;
    auto strokes = dc.calls_of("stroke_rounded_rect");
    // Only the panel is stroked, so any extra rounded outline, such as one around the rows, would
    // show up here.
    ASSERT_EQ(strokes.size(), 1u);
    EXPECT_EQ(strokes[0].rect, panel);
    EXPECT_EQ(strokes[0].radius, 12);
    EXPECT_EQ(strokes[0].color, palette::kDivider);
    const DrawCall* title = text_at(dc, "Choose a device");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->from, (Point{panel.x() + 18, panel.y() + 20}));
    EXPECT_EQ(title->font->size, 17);
}

// Text is clipped to a right margin of 14, matching the left inset; 0.01 allows for float rounding
// in the measured width.
TEST(DevicePicker, LongNamesEndInsideThePanelWithTheirIcon) {
    const std::string long_name(200, 'P');
    const std::string long_serial(120, '7');
    struct Case {
        const char* name;
        bool stage2;
        float width;
    };
    const Case cases[] = {
        {"the phones at the minimum width", false, 720},
        {"the phones in a wide window", false, 1400},
        {"the protocols of a phone", true, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        open_on(rig, {rig.conn(long_serial, long_name, "ADB"),
                      rig.conn(long_serial, long_name, "MTP"), rig.conn("B", "Phone B", "ADB")});
        Inner& s = rig.state();
        s.size = {c.width, 600};
        if (c.stage2) {
            const Point row = centre(s.picker_row_rects()[0]);
            s.on_click(row.x, row.y);
            ASSERT_TRUE(s.picker_stage2);
        }
        auto dc = rig.paint();
        const Rect panel = s.picker_geom().panel;
        std::size_t shortened = 0;
        for (const DrawCall& t : dc.calls_of("draw_text")) {
            // The window beneath is drawn first and lies partly left of the panel, so its texts
            // are skipped.
            if (t.from.x < panel.x()) continue;  // the window beneath
            const float end = t.from.x + dc.measure_text(t.text, *t.font).width;
            EXPECT_LE(end, panel.max_x() - 14 + 0.01f) << t.text;
            if (t.text.ends_with("\u2026")) ++shortened;
            // The shortened name must keep its phone icon in front, so truncation cuts from the
            // end only.
            if (t.text.find("PP") != std::string::npos && !c.stage2) {
                EXPECT_TRUE(t.text.starts_with("\U0001F4F1 P")) << "the icon stays: " << t.text;
            }
        }
        EXPECT_EQ(shortened, c.stage2 ? 1u : 2u) << "the long name and serial; the title";
        if (!c.stage2) {
            EXPECT_TRUE(text_at(dc, "\U0001F4F1 Phone B")) << "a short name is whole";
        }
    }
}

// A scan that opens the picker again must not land in the stage two of a phone that may no longer
// be there.
TEST(DevicePicker, ANewScanNeedingAChoiceStartsAtStageOne) {
    ExplorerRig rig;
    open_on(rig, {rig.conn("X", "Pixel", "ADB"), rig.conn("X", "Pixel", "MTP")});
    Inner& s = rig.state();
    const Point row = centre(s.picker_row_rects()[0]);
    s.on_click(row.x, row.y);
    ASSERT_TRUE(s.picker_stage2);
    open_on(rig, {rig.conn("Y", "Other", "ADB"), rig.conn("Z", "Third", "MTP")});
    EXPECT_FALSE(s.picker_stage2);
    EXPECT_FALSE(s.chosen);
    EXPECT_EQ(s.picker_row_count(), 2u);

    // A scan that finds nothing closes it, leaving the stage fields alone.
    s.on_click(row.x, row.y);
    s.handle_msg(BackendMsg{BackendMsg::Devices{}});
    EXPECT_FALSE(s.picker_open);
}

}  // namespace
