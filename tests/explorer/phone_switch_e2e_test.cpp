// The real `korvel` under Xvfb with two phones behind the fake `adb`, the
// second of which answers its listings only when the test lets it: what the
// window shows, and what its rows can still do, between choosing another
// phone and that phone's listing.
#include <filesystem>
#include <thread>

#include "testing/lib/local_files.hpp"
#include "tests/explorer/file_ops_window.hpp"

using namespace korvel_testing;
namespace fs = std::filesystem;

namespace {

class PhoneSwitchWindow : public ExplorerToolsWindow {
  protected:
    // A held listing must not outlive the test, not even a failed one.
    void TearDown() override {
        std::ofstream(release_) << "";
        ExplorerToolsWindow::TearDown();
    }

    // An `adb` that serves SER2 from `second_` instead, and holds each of its
    // folder listings until the file `release_` exists (or the test's folder
    // has gone).
    std::string two_phone_adb() {
        const std::string script = home_ / "two-phone-adb";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "if [ \"$1\" = -s ] && [ \"$2\" = SER2 ]; then\n"
                              << "  KORVEL_FAKE_ADB_PHONE='" << second_.root() << "'\n"
                              << "  export KORVEL_FAKE_ADB_PHONE\n"
                              << "  case \"$*\" in *'ls -lA'*)\n"
                              << "    while [ ! -e '" << release_ << "' ] && [ -d '" << home_.path()
                              << "' ]; do sleep 0.05; done;;\n"
                              << "  esac\n"
                              << "fi\n"
                              << "exec '" << fake_adb_path() << "' \"$@\"\n";
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }

    // The window connected to SER2 (listed or not yet), as it should look.
    Inner& second_phone(bool listed) {
        Inner& s = expected();
        s.serial = "SER2";
        s.backend = rig_->adb;
        s.device_name = "SM S901B";
        s.protocol = "ADB";
        if (listed) {
            auto entries = second_.backend().list_dir("SER2", "/sdcard");
            EXPECT_TRUE(entries.ok()) << entries.error().alt();
            if (entries.ok()) s.entries = *entries;
            korvel_core::sort_entries(s.entries);
            s.status.show(std::to_string(s.entries.size()) + " items");
        } else {
            s.status.listing_started();
            s.status.show("Opening /sdcard\u2026");
            s.list_state = korvel::ListState::Awaited;
        }
        return s;
    }

    // Opens the picker with the Devices button and clicks phone `row`.
    void choose_phone(std::size_t row) {
        press(korvel::Btn::Devices);
        const quenta::Rect r = two_phone_picker().picker_row_rects().at(row);
        // The picker opens once the scan is back; what lies beneath it
        // depends on the phone connected, so wait for its row instead.
        ASSERT_TRUE(eventually([&] {
            return near(pixel(static_cast<int>(r.mid_x()), static_cast<int>(r.mid_y())),
                        rgb(korvel::palette::kButton));
        }));
        click_at(r.mid_x(), r.mid_y());
    }

    FakePhone second_;
    std::string release_ = home_ / "release-second-listing";
};

TEST_F(PhoneSwitchWindow, RowsOfThePreviousPhoneActOnNothingUntilTheNewListingComes) {
    phone_.write("/sdcard/victim.txt", "first phone");
    phone_.write("/sdcard/keep.txt", "first phone");
    second_.write("/sdcard/victim.txt", "second phone");
    second_.write("/sdcard/other.txt", "second phone");
    // Every alert would be answered OK: only the window can keep a delete
    // from happening.
    tools_.answer("zenity", {{0, ""}});
    const char* path = std::getenv("PATH");
    start(kTwoPhones, two_phone_adb(),
          {{"PATH", tools_.bin() + ":" + (path ? path : "/usr/bin:/bin")}});
    if (HasFatalFailure()) return;
    // The first scan finds two phones and asks.
    Inner& picker = two_phone_picker();
    const quenta::Rect first = picker.picker_row_rects().at(0);
    expect_window_shows(picker);
    click_at(first.mid_x(), first.mid_y());
    Inner& listed = expected_listing("SER1", "Pixel 7", "/sdcard");
    ASSERT_EQ(listed.entries.at(1).name, "victim.txt");
    expect_window_shows(listed);
    click_at(500, row_mid(1));

    choose_phone(1);
    if (HasFatalFailure()) return;
    expect_window_shows(second_phone(/*listed=*/false));

    // The first phone's victim.txt was on row 1: click it, delete, open.
    click_at(500, row_mid(1));
    press(korvel::Btn::Delete);
    click_at(500, row_mid(1), 2);
    press_key(d(), XK_Return);
    // Nothing in the window shows that korvel has taken the input; give it
    // a moment before the listing comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ofstream(release_) << "";
    expect_window_shows(second_phone(/*listed=*/true));
    EXPECT_TRUE(second_.exists("/sdcard/victim.txt"));
    EXPECT_TRUE(phone_.exists("/sdcard/victim.txt"));
    EXPECT_TRUE(tools_.calls_of("zenity").empty()) << "no delete was asked for";
    EXPECT_TRUE(tools_.calls_of("xdg-open").empty()) << "nothing was opened";
}

}  // namespace
