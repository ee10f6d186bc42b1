// The real `korvel` on a private X server: starting it, driving it with
// XTest, and comparing its window with frames rendered off screen from the
// state it should be in.
#pragma once

#include <X11/keysym.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "src/app/palette.hpp"
#include "testing/adb/fake_phone.hpp"
#include "testing/explorer/explorer_rig.hpp"
#include "testing/explorer/frame.hpp"
#include "testing/window/xvfb.hpp"
#include "testing/window/xvfb_suite.hpp"

namespace korvel_testing {

using korvel::Inner;
using std::chrono::seconds;

inline const char* kKorvel = KORVEL_BINARY_DIR "/src/korvel";
inline constexpr int kWidth = 1000;
inline constexpr int kHeight = 700;

inline const std::string kOnePhone =
    "List of devices attached\n"
    "SER1           device usb:1-1 product:panther model:Pixel_7 device:panther "
    "transport_id:1\n";
inline const std::string kTwoPhones = kOnePhone +
                                      "SER2           device usb:1-2 product:r0q model:SM_S901B "
                                      "device:r0q transport_id:2\n";

// A colour as the window holds it: 8 bits a channel.
inline std::uint32_t rgb(quenta::Color c) {
    auto byte = [](float v) { return static_cast<std::uint32_t>(v * 255.0f + 0.5f); };
    return byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
}

inline bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d < -1 || d > 1) return false;
    }
    return true;
}

class ExplorerWindow : public XvfbSuite {
  protected:
    void TearDown() override { korvel_.reset(); }

    // Starts korvel with the fake phone answering `adb devices` with
    // `devices`, and waits for its window. The private HOME and TMPDIR keep
    // it away from a device host agent that may run on this machine.
    void start(const std::string& devices, const std::string& adb = fake_adb_path(),
               std::vector<std::pair<std::string, std::string>> env = {}) {
        ASSERT_TRUE(xvfb_);
        phone_.set_devices(devices);
        std::ofstream(home_ / "devices.txt") << devices;
        std::ofstream(home_ / "lsan.supp") << "leak:libfontconfig.so\n";
        env.insert(env.end(), {{"DISPLAY", xvfb_->display_name()},
                               {"ADB", adb},
                               {"KORVEL_FAKE_ADB_PHONE", phone_.root()},
                               {"KORVEL_FAKE_ADB_DEVICES", home_ / "devices.txt"},
                               {"HOME", home_.path()},
                               {"GDK_SCALE", ""},
                               {"QT_SCALE_FACTOR", ""},
                               {"TMPDIR", home_.path()},
                               {"LSAN_OPTIONS", "suppressions=" + (home_ / "lsan.supp") +
                                                    ":print_suppressions=0"}});
        auto p = ChildProcess::spawn(kKorvel, {}, env, /*merge_stderr=*/true);
        ASSERT_TRUE(p.ok()) << p.error().alt();
        korvel_ = std::move(p).value();
        ASSERT_TRUE(
            eventually([&] { return (win_ = find_window(d(), "Korvel")) != 0; }, seconds(20)));
        ASSERT_TRUE(eventually([&] { return is_viewable(d(), win_) && has_focus(d(), win_); }));
        geo_ = window_geometry(d(), win_);
        ASSERT_EQ(geo_.width, view_width_ * scale_);
        ASSERT_EQ(geo_.height, view_height_ * scale_);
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
        s.status.show(std::to_string(s.entries.size()) + " items");
        return s;
    }

    // The device picker as the scan of kTwoPhones opens it.
    Inner& two_phone_picker() {
        Inner& s = expected();
        s.conns = {rig_->conn("SER1", "Pixel 7", "ADB"), rig_->conn("SER2", "SM S901B", "ADB")};
        s.picker_open = true;
        s.status.show("2 device(s) \u2014 choose one");
        s.size = {kWidth, kHeight};
        return s;
    }

    // Waits until the window shows exactly the expected state's frame.
    void expect_window_shows(Inner& state, seconds timeout = seconds(20)) {
        expect_window_shows([&]() -> Inner& { return state; }, timeout);
    }
    // The same, with the expected state taken again at each look: for a
    // state read from the phone's side while an operation may still be
    // finishing there.
    void expect_window_shows(const std::function<Inner&()>& expected_now,
                             seconds timeout = seconds(20)) {
        Inner* state = &expected_now();
        auto want = render_frame(*state, view_width_, view_height_, scale_);
        std::size_t differing = 0;
        const bool same = eventually(
            [&] {
                state = &expected_now();
                want = render_frame(*state, view_width_, view_height_, scale_);
                Pixels p = screenshot(d(), win_);
                if (p.width != view_width_ * scale_ || p.height != view_height_ * scale_)
                    return false;
                differing = 0;
                for (size_t i = 0; i < want.size(); ++i) differing += p.rgb[i] != want[i];
                return differing == 0;
            },
            timeout);
        if (same) return;
        const std::string base = std::string(KORVEL_BINARY_DIR) + "/explorer-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        save_png(screenshot(d(), win_).rgb, base + "-window.png");
        save_png(want, base + "-expected.png");
        ADD_FAILURE() << differing << " pixels differ from the expected frame (status \""
                      << state->status.text() << "\"); see " << base << "-{window,expected}.png";
    }

    void save_png(std::vector<std::uint32_t> rgb, const std::string& path) const {
        const int w = view_width_ * scale_, h = view_height_ * scale_;
        if (rgb.size() != static_cast<size_t>(w * h)) return;
        for (auto& p : rgb) p |= 0xFF000000;
        cairo_surface_t* s = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(rgb.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
        cairo_surface_write_to_png(s, path.c_str());
        cairo_surface_destroy(s);
    }

    // The window's pixel at a point.
    std::uint32_t pixel(int x, int y) { return screenshot(d(), win_).at(x * scale_, y * scale_); }

    // Clicks at a point of the view.
    void click_at(float x, float y, int times = 1) {
        move_pointer(d(), geo_.x + static_cast<int>(x * scale_),
                     geo_.y + static_cast<int>(y * scale_));
        for (int i = 0; i < times; ++i) click(d(), 1);
    }

    FakePhone phone_;
    TempFolder home_;
    std::unique_ptr<ExplorerRig> rig_;
    std::unique_ptr<ChildProcess> korvel_;
    XWindow win_ = 0;
    Geometry geo_;
    // The server's pixels per point, set by the suites that start a
    // high-resolution server.
    int scale_ = 1;
    // The window's size in points, set by the suites whose screen is too
    // small for the size korvel asks for.
    int view_width_ = kWidth;
    int view_height_ = kHeight;
};

}  // namespace korvel_testing
