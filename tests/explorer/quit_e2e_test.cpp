// The real `korvel` under Xvfb with the fake `adb`, whose phone holds a
// download after its first piece: the status line while the copy runs and a
// listing comes and goes, and closing the window meanwhile, which asks first
// and, once the user agrees, leaves neither a running `adb` nor a partial
// file behind.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/lib/local_files.hpp"
#include "tests/explorer/file_ops_window.hpp"

using namespace korvel_testing;
namespace fs = std::filesystem;

namespace {

// The parent of a process, from /proc; 0 when it is gone.
pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // After the command name in parentheses: the state, then the parent.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// Gone, or ended and only waiting for a parent that no longer reaps.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

class QuitWindow : public ExplorerToolsWindow {
  protected:
    // korvel downloading big.bin (far more than a pipe holds, so the phone's
    // process blocks once the first piece is over, until it is killed) into
    // `chosen`, with the ids of the fake `adb` and of its phone's process.
    void start_download(const std::string& chosen, std::vector<ToolAnswer> answers) {
        phone_.write("/sdcard/big.bin", std::string(8 << 20, 'b'));
        fs::create_directory(chosen);
        const std::string phone_pid = home_ / "phone.pid";
        answers.insert(answers.begin(), {0, chosen + "\n"});  // the download panel
        tools_.answer("zenity", answers);
        start_with_tools(kOnePhone, {{"KORVEL_FAKE_ADB_PHONE_PID", phone_pid}});
        if (HasFatalFailure()) return;
        expect_window_shows(expected_listing("SER1", "Pixel 7", "/sdcard"));
        click_at(500, row_mid(0));
        press(korvel::Btn::Download);
        ASSERT_TRUE(eventually([&] {
            std::ifstream in(phone_pid);
            return static_cast<bool>(in >> phone_pid_) && phone_pid_ > 0;
        }));
        adb_pid_ = parent_of(phone_pid_);
        ASSERT_GT(adb_pid_, 0);
    }

    void TearDown() override {
        // A phone the test left held must not outlive it.
        for (pid_t pid : {phone_pid_, adb_pid_})
            if (pid > 0 && !ended(pid)) ::kill(pid, SIGKILL);
        ExplorerToolsWindow::TearDown();
    }

    pid_t phone_pid_ = 0;
    pid_t adb_pid_ = 0;
};

TEST_F(QuitWindow, ClosingDuringADownloadAsksThenStopsAdbAndLeavesNoPartialFile) {
    const std::string chosen = home_ / "chosen";
    start_download(chosen, {{1, ""}, {0, ""}});  // quit? Cancel, then OK
    if (HasFatalFailure()) return;

    // A refresh mid-download: the listing comes, the download stays in the
    // line with the hourglass.
    press_key(d(), XK_r, {XK_Control_L});
    Inner& downloading = expected_listing("SER1", "Pixel 7", "/sdcard");
    downloading.status.operation_started("Downloading big.bin\u2026", 0, "Pixel 7");
    expect_window_shows(downloading);

    // Closing asks; Cancel keeps the window and the copy.
    close_window(d(), win_);
    ASSERT_TRUE(eventually([&] { return tools_.calls_of("zenity").size() == 2; }));
    const ToolCall question = tools_.calls_of("zenity")[1];
    EXPECT_TRUE(has_arg(question, "--question"));
    EXPECT_TRUE(has_arg(question,
                        "--text=\u201CDownloading big.bin\u2026\u201D is not finished. "
                        "Quit and stop it? A partly copied file is removed."));
    // A close that comes while the question is still up is dropped with the
    // rest of the input made meanwhile: wait until korvel has its answer.
    ASSERT_TRUE(korvel_->wait_for_line("korvel: dialog \u201CQuit\u201D: answered Cancel"));
    expect_window_shows(downloading);
    EXPECT_FALSE(ended(adb_pid_) || ended(phone_pid_)) << "the copy goes on";
    EXPECT_FALSE(korvel_testing::files_in(chosen).empty()) << "the partial download, hidden";
    EXPECT_FALSE(fs::exists(chosen + "/big.bin"));

    // OK: korvel ends, and with it the copy and what it wrote.
    close_window(d(), win_);
    EXPECT_EQ(korvel_->wait_exit(std::chrono::seconds(20)), std::optional<int>(0));
    EXPECT_TRUE(eventually([&] { return ended(adb_pid_) && ended(phone_pid_); }))
        << "adb " << adb_pid_ << " or its phone " << phone_pid_ << " still runs";
    EXPECT_TRUE(korvel_testing::files_in(chosen).empty());
    EXPECT_FALSE(fs::exists(chosen + "/big.bin"));
}

TEST_F(QuitWindow, AnInterruptEndsTheCopyWithKorvel) {
    start_download(home_ / "chosen", {});
    if (HasFatalFailure()) return;
    const pid_t korvel = parent_of(adb_pid_);
    ASSERT_GT(korvel, 0);
    // As Ctrl+C in the terminal would: the children lead groups of their
    // own, out of the terminal's reach, so korvel ends them itself.
    ASSERT_EQ(::kill(korvel, SIGINT), 0);
    EXPECT_FALSE(korvel_->wait_exit().has_value()) << "ended by the signal";
    EXPECT_TRUE(eventually([&] { return ended(adb_pid_) && ended(phone_pid_); }))
        << "adb " << adb_pid_ << " or its phone " << phone_pid_ << " still runs";
}

}  // namespace
