// The real `korvel` on a private X server, with the fake `adb` serving a
// folder as the phone: driven with XTest, checked against frames rendered off
// screen from the state the window should be in.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/palette.hpp"
#include "testing/explorer/explorer_rig.hpp"
#include "testing/explorer/frame.hpp"
#include "testing/fake_adb/fake_phone.hpp"
#include "testing/window/xvfb.hpp"

using namespace korvel_testing;
using korvel::Inner;
using korvel_core::Entry;
using std::chrono::seconds;

namespace {

const char* kKorvel = KORVEL_BINARY_DIR "/src/korvel";
constexpr int kWidth = 1000;
constexpr int kHeight = 700;

const std::string kOnePhone =
    "List of devices attached\n"
    "SER1           device usb:1-1 product:panther model:Pixel_7 device:panther "
    "transport_id:1\n";
const std::string kTwoPhones = kOnePhone +
                               "SER2           device usb:1-2 product:r0q model:SM_S901B "
                               "device:r0q transport_id:2\n";

// A colour as the window holds it: 8 bits a channel.
std::uint32_t rgb(quenta::Color c) {
    auto byte = [](float v) { return static_cast<std::uint32_t>(v * 255.0f + 0.5f); };
    return byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
}

bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d < -1 || d > 1) return false;
    }
    return true;
}

class ExplorerWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto x = Xvfb::start();
        ASSERT_TRUE(x.ok()) << x.error().alt();
        xvfb_ = std::move(x).value().release();
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void TearDown() override { korvel_.reset(); }

    Display* d() { return xvfb_->display(); }

    // Starts korvel with the fake phone answering `adb devices` with
    // `devices`, and waits for its window.
    void start(const std::string& devices, const std::string& adb = fake_adb_path()) {
        ASSERT_TRUE(xvfb_);
        phone_.set_devices(devices);
        std::ofstream(home_ / "devices.txt") << devices;
        std::ofstream(home_ / "lsan.supp") << "leak:libfontconfig.so\n";
        auto p = ChildProcess::spawn(
            kKorvel, {},
            {{"DISPLAY", xvfb_->display_name()},
             {"ADB", adb},
             {"KORVEL_FAKE_ADB_PHONE", phone_.root()},
             {"KORVEL_FAKE_ADB_DEVICES", home_ / "devices.txt"},
             {"HOME", home_.path()},
             {"TMPDIR", home_.path()},
             {"LSAN_OPTIONS", "suppressions=" + (home_ / "lsan.supp") + ":print_suppressions=0"}},
            /*merge_stderr=*/true);
        ASSERT_TRUE(p.ok()) << p.error().alt();
        korvel_ = std::move(p).value();
        ASSERT_TRUE(eventually([&] { return (win_ = find_window(d(), "Korvel")) != 0; },
                               seconds(20)));
        ASSERT_TRUE(eventually([&] { return is_viewable(d(), win_) && has_focus(d(), win_); }));
        geo_ = window_geometry(d(), win_);
        ASSERT_EQ(geo_.width, kWidth);
        ASSERT_EQ(geo_.height, kHeight);
    }

    // The state a test expects, drawn the way the window draws it.
    Inner& expected() {
        rig_ = std::make_unique<ExplorerRig>();
        return rig_->state();
    }
    // The window connected to the phone and showing `folder`, listed through
    // the same fake `adb`.
    Inner& expected_listing(const std::string& serial, const std::string& name,
                            const std::string& folder) {
        Inner& s = expected();
        s.serial = serial;
        s.backend = rig_->adb;
        s.device_name = name;
        s.protocol = "ADB";
        s.path = folder;
        auto entries = phone_.backend().list_dir(serial, folder);
        EXPECT_TRUE(entries.ok()) << entries.error().alt();
        if (entries.ok()) s.entries = *entries;
        korvel_core::sort_entries(s.entries);
        s.status = std::to_string(s.entries.size()) + " items";
        return s;
    }

    // Waits until the window shows exactly the expected state's frame.
    void expect_window_shows(Inner& state) {
        const auto want = render_frame(state, kWidth, kHeight);
        std::size_t differing = 0;
        const bool same = eventually(
            [&] {
                Pixels p = screenshot(d(), win_);
                if (p.width != kWidth || p.height != kHeight) return false;
                differing = 0;
                for (size_t i = 0; i < want.size(); ++i) differing += p.rgb[i] != want[i];
                return differing == 0;
            },
            seconds(20));
        EXPECT_TRUE(same) << differing << " pixels differ from the expected frame; status \""
                          << state.status << "\"";
    }

    std::uint32_t pixel(int x, int y) { return screenshot(d(), win_).at(x, y); }

    void click_at(float x, float y, int times = 1) {
        move_pointer(d(), geo_.x + static_cast<int>(x), geo_.y + static_cast<int>(y));
        for (int i = 0; i < times; ++i) click(d(), 1);
    }

    static Xvfb* xvfb_;
    FakePhone phone_;
    TempFolder home_;
    std::unique_ptr<ExplorerRig> rig_;
    std::unique_ptr<ChildProcess> korvel_;
    XWindow win_ = 0;
    Geometry geo_;
};
Xvfb* ExplorerWindow::xvfb_ = nullptr;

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

    Inner& picker = expected();
    picker.conns = {rig_->conn("SER1", "Pixel 7", "ADB"), rig_->conn("SER2", "SM S901B", "ADB")};
    picker.picker_open = true;
    picker.status = "2 device(s) \u2014 choose one";
    picker.size = {kWidth, kHeight};
    const quenta::Rect second = picker.picker_row_rects().at(1);
    expect_window_shows(picker);

    click_at(second.mid_x(), second.mid_y());
    expect_window_shows(expected_listing("SER2", "SM S901B", "/sdcard"));
}

TEST_F(ExplorerWindow, ClosingWhileAWorkerRunsExitsCleanly) {
    // An `adb` that takes its time, so the scan is still running at exit.
    const std::string slow = home_ / "slow-adb";
    std::ofstream(slow) << "#!/bin/sh\nsleep 3\nexec '" << fake_adb_path() << "' \"$@\"\n";
    std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
    start(kOnePhone, slow);
    if (HasFatalFailure()) return;

    Inner& scanning = expected();
    scanning.busy = true;
    scanning.status = "Scanning for devices\u2026";
    expect_window_shows(scanning);

    close_window(d(), win_);
    EXPECT_EQ(korvel_->wait_exit(seconds(20)), 0);
    for (const std::string& line : korvel_->lines()) {
        EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
        EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
    }
}

}  // namespace
