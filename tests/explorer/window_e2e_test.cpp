// The real `korvel` on a private X server, with the fake `adb` serving a
// folder as the phone: driven with XTest, checked against frames rendered off
// screen from the state the window should be in.
#include "tests/explorer/explorer_window.hpp"

using namespace korvel_testing;

namespace {

// The y of the middle of list row `row`.
float row_mid(std::size_t row) {
    return 78 + static_cast<float>(row) * 30 + 15;
}

TEST_F(ExplorerWindow, BrowsesThePhoneWithMouseAndKeys) {
    phone_.write("/sdcard/DCIM/Camera/a.jpg", "jpeg");
    phone_.write("/sdcard/DCIM/b.png", std::string(3000, 'p'));
    phone_.make_dir("/sdcard/Music");
    phone_.write("/sdcard/notes.txt", "hello");
    phone_.write("/sdcard/zeta.bin", std::string(1500, 'z'));
    start(kOnePhone);
    if (HasFatalFailure()) return;

    Inner& top = expected_listing("SER1", "Pixel 7", "/sdcard");
    ASSERT_EQ(top.entries.size(), 4u);
    EXPECT_EQ(top.entries[0].name, "DCIM");
    expect_window_shows(top);
    EXPECT_TRUE(near(pixel(5, 5), rgb(korvel::palette::kBar))) << "toolbar";
    EXPECT_TRUE(near(pixel(500, row_mid(0)), rgb(korvel::palette::kBackground))) << "even row";
    EXPECT_TRUE(near(pixel(500, row_mid(1)), rgb(korvel::palette::kZebra))) << "odd row";

    // One click selects.
    click_at(500, row_mid(2));
    Inner& selected = expected_listing("SER1", "Pixel 7", "/sdcard");
    selected.selection = 2;
    expect_window_shows(selected);
    EXPECT_TRUE(near(pixel(500, row_mid(2)), rgb(korvel::palette::kSelection)));

    // A double click opens the folder.
    click_at(500, row_mid(0), 2);
    expect_window_shows(expected_listing("SER1", "Pixel 7", "/sdcard/DCIM"));

    // Backspace goes back up.
    press_key(d(), XK_BackSpace);
    expect_window_shows(expected_listing("SER1", "Pixel 7", "/sdcard"));

    // Command (Control here) with R lists the folder again.
    phone_.write("/sdcard/added.txt", "new");
    press_key(d(), XK_r, {XK_Control_L});
    Inner& refreshed = expected_listing("SER1", "Pixel 7", "/sdcard");
    EXPECT_EQ(refreshed.entries.size(), 5u);
    expect_window_shows(refreshed);
}

TEST_F(ExplorerWindow, TwoPhonesOpenThePickerAndAClickConnects) {
    phone_.write("/sdcard/shared.txt", "x");
    start(kTwoPhones);
    if (HasFatalFailure()) return;

    Inner& picker = two_phone_picker();
    const quenta::Rect second = picker.picker_row_rects().at(1);
    expect_window_shows(picker);

    click_at(second.mid_x(), second.mid_y());
    expect_window_shows(expected_listing("SER2", "SM S901B", "/sdcard"));
}

TEST_F(ExplorerWindow, ClosingWhileAWorkerRunsExitsCleanly) {
    // An `adb` that holds until the test lets it go, so the scan is still
    // running at exit however long the window takes to show it.
    const std::string slow = home_ / "slow-adb";
    const std::string hold = home_ / "hold";
    std::ofstream(hold).close();
    std::ofstream(slow) << "#!/bin/sh\nwhile [ -e '" << hold << "' ]; do sleep 0.05; done\nexec '"
                        << fake_adb_path() << "' \"$@\"\n";
    std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
    start(kOnePhone, slow);
    if (HasFatalFailure()) return;

    Inner& scanning = expected();
    scanning.status.scan_started();
    scanning.status.show("Scanning for devices\u2026");
    expect_window_shows(scanning);

    close_window(d(), win_);
    EXPECT_EQ(korvel_->wait_exit(seconds(20)), 0);
    std::filesystem::remove(hold);  // an `adb` that outlived korvel ends
    for (const std::string& line : korvel_->lines()) {
        EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
        EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
    }
}

}  // namespace
