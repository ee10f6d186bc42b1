// The real `korvel` under Xvfb with the fake `adb`: a failure stays readable.
// An operation's error outlives the relisting that follows it, and a phone
// that has gone away is not shown as an empty folder. At the window's least
// width every message keeps its reason, and the phone's label its protocol.
#include <csignal>
#include <fstream>
#include <functional>

#include "testing/lib/local_files.hpp"
#include "tests/explorer/file_ops_window.hpp"

using namespace korvel_testing;

namespace {

class StatusWindow : public ExplorerToolsWindow {
  protected:
    // The text after "korvel: " of the first error line that starts with
    // `start`, as korvel wrote it; empty when none comes.
    std::string error_line(const std::string& start) {
        std::string found;
        eventually([&] {
            korvel_->read_for(std::chrono::milliseconds(50));
            for (const std::string& line : korvel_->lines()) {
                if (line.rfind("korvel: " + start, 0) == 0) found = line.substr(8);
            }
            return !found.empty();
        });
        return found;
    }
};

TEST_F(StatusWindow, AnOperationsErrorOutlivesItsRelistingAndAGonePhoneIsNotEmpty) {
    phone_.write("/sdcard/a.txt", "a");
    // A file where the new folder would go: the phone refuses the mkdir.
    phone_.write("/sdcard/New Folder", "in the way");
    start_with_tools(kOnePhone);
    if (HasFatalFailure()) return;
    expect_window_shows(expected_listing("SER1", "Pixel 7", "/sdcard"));

    press(korvel::Btn::NewFolder);
    const std::string refusal = error_line("Couldn't create ");
    ASSERT_FALSE(refusal.empty());
    Inner& refused = expected_listing("SER1", "Pixel 7", "/sdcard");
    refused.status.show(refusal);
    expect_window_shows(refused);

    // Unplugged: the next listing fails, and the list says nothing about
    // the folder's contents.
    std::ofstream(home_ / "devices.txt") << "List of devices attached\n\n";
    press_key(d(), XK_r, {XK_Control_L});
    const std::string failure = error_line("Couldn't open /sdcard: ");
    ASSERT_FALSE(failure.empty());
    Inner& gone = expected_listing("SER1", "Pixel 7", "/sdcard");
    gone.entries.clear();
    gone.list_state = korvel::ListState::Failed;
    gone.status.show(failure);
    expect_window_shows(gone);
}

// The first text drawn in a recording of the rig's frame that `wanted`
// accepts; empty when none is.
std::string drawn(ExplorerRig& rig, const std::function<bool(const DrawCall&)>& wanted) {
    for (const DrawCall& c : rig.paint().calls)
        if (c.op == "draw_text" && wanted(c)) return c.text;
    return {};
}

TEST_F(StatusWindow, AtTheLeastWidthACutUploadAndItsFailedRelistingKeepTheirReasons) {
    const std::string devices =
        "List of devices attached\n"
        "SER1           device usb:1-1 product:panther "
        "model:Pixel_7_Pro_for_the_Whole_Family_Edition device:panther transport_id:1\n";
    const std::string name = "Pixel 7 Pro for the Whole Family Edition";
    phone_.write("/sdcard/DCIM/Camera/IMG_0001.jpg", "jpg");
    // Far more than a pipe holds: the phone's side blocks after the first
    // piece until it is killed.
    const std::string video = home_ / "PXL_20240115_123456789.mp4";
    write_file(video, std::string(8 << 20, 'v'));
    const std::string phone_pid = home_ / "phone.pid";
    tools_.answer("zenity", {{0, video + "\n"}});
    start_with_tools(devices, {{"KORVEL_FAKE_ADB_PHONE_PID", phone_pid}});
    if (HasFatalFailure()) return;
    resize_window(d(), win_, 720, kHeight);
    ASSERT_TRUE(eventually([&] {
        geo_ = window_geometry(d(), win_);
        return geo_.width == 720;
    }));
    view_width_ = 720;
    expect_window_shows(expected_listing("SER1", name, "/sdcard"));
    click_at(500, row_mid(0), 2);
    expect_window_shows(expected_listing("SER1", name, "/sdcard/DCIM"));
    click_at(500, row_mid(0), 2);
    expect_window_shows(expected_listing("SER1", name, "/sdcard/DCIM/Camera"));

    // The upload is cut by the phone going away, and the relisting after it
    // finds no phone.
    press(korvel::Btn::Upload);
    pid_t phone = 0;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(phone_pid);
        return static_cast<bool>(in >> phone) && phone > 0;
    }));
    std::ofstream(home_ / "devices.txt") << "List of devices attached\n\n";
    ASSERT_EQ(::kill(phone, SIGKILL), 0);
    const std::string gone = "the phone was disconnected";
    const std::string upload = "Couldn't upload PXL_20240115_123456789.mp4: " + gone;
    const std::string relisting = "Couldn't open /sdcard/DCIM/Camera: " + gone;
    EXPECT_EQ(error_line("Couldn't upload "), upload);
    EXPECT_EQ(error_line("Couldn't open "), relisting);

    Inner& cut = expected_listing("SER1", name, "/sdcard/DCIM/Camera");
    cut.entries.clear();
    cut.list_state = korvel::ListState::Failed;
    cut.status.show_failure(upload, std::string_view(upload).substr(upload.size() - gone.size()));
    cut.status.show_listing_failure(
        relisting, std::string_view(relisting).substr(relisting.size() - gone.size()));
    expect_window_shows(cut);

    // What that frame says: two messages, each with its reason, the
    // separator between them; the label with part of the name and the
    // protocol.
    const std::string line = drawn(*rig_, [](const DrawCall& c) {
        return c.from == quenta::Point{14, kHeight - 24 + 5};
    });
    const std::string join = korvel::StatusLine::kJoin;
    const std::size_t between = line.find(join);
    ASSERT_NE(between, std::string::npos) << line;
    EXPECT_EQ(line.find(join, between + 1), std::string::npos) << line;
    const std::string first = line.substr(0, between);
    const std::string second = line.substr(between + join.size());
    EXPECT_TRUE(first.starts_with("Couldn't up")) << line;
    EXPECT_TRUE(first.ends_with(".mp4: " + gone)) << line;
    EXPECT_TRUE(second.starts_with("Couldn't op")) << line;
    EXPECT_TRUE(second.ends_with("/Camera: " + gone)) << line;
    EXPECT_NE(line, upload + join + relisting) << "the whole line does not fit 720 points";
    const std::string label =
        drawn(*rig_, [](const DrawCall& c) { return c.text.starts_with("\U0001F4F1"); });
    EXPECT_TRUE(label.starts_with("\U0001F4F1 Pixel 7")) << label;
    EXPECT_TRUE(label.ends_with("\u2026 \u00B7 via ADB")) << label;
}

}  // namespace
