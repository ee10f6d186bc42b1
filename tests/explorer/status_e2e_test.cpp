// The real `korvel` under Xvfb with the fake `adb`: a failure stays readable.
// An operation's error outlives the relisting that follows it, and a phone
// that has gone away is not shown as an empty folder.
#include <fstream>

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

}  // namespace
