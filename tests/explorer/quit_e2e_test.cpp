// The real `korvel` under Xvfb with the fake `adb`, whose phone holds a
// copy after its first piece: the status line while the copy runs and a
// listing comes and goes, and every way of ending korvel meanwhile (closing
// the window, which asks first; a signal; the X server going away), each of
// which leaves neither a running `adb` nor a partial file behind, on this
// computer or on the phone.
#include <dirent.h>

#include <csignal>
#include <cstring>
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

// The processes still running (not ended) whose environment holds
// `variable`: every `adb` that korvel started for the phone of the test,
// and what they started in turn, since they all inherit korvel's.
std::vector<pid_t> running_with(const std::string& variable) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0 || ended(pid)) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string entry;
        while (std::getline(in, entry, '\0')) {
            if (entry != variable) continue;
            found.push_back(pid);
            break;
        }
    }
    ::closedir(proc);
    return found;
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
        wait_until_under_way(phone_pid);
    }

    // korvel uploading home/up.bin (as big as the download) into /sdcard,
    // held the same way.
    void start_upload() {
        const std::string upload = home_ / "up.bin";
        korvel_testing::write_file(upload, std::string(8 << 20, 'u'));
        const std::string phone_pid = home_ / "phone.pid";
        tools_.answer("zenity", {{0, upload + "\n"}});  // the upload panel
        start_with_tools(kOnePhone, {{"KORVEL_FAKE_ADB_PHONE_PID", phone_pid}});
        if (HasFatalFailure()) return;
        expect_window_shows(expected_listing("SER1", "Pixel 7", "/sdcard"));
        press(korvel::Btn::Upload);
        wait_until_under_way(phone_pid);
    }

    // Once the phone's side has taken the first piece, it names itself in
    // `phone_pid` and the copy holds: the copy is under way.
    void wait_until_under_way(const std::string& phone_pid) {
        ASSERT_TRUE(eventually([&] {
            std::ifstream in(phone_pid);
            return static_cast<bool>(in >> phone_pid_) && phone_pid_ > 0;
        }));
        adb_pid_ = parent_of(phone_pid_);
        ASSERT_GT(adb_pid_, 0);
    }

    // Nothing korvel started runs on: the held copy's `adb` and phone, and
    // any other `adb` of this test's phone.
    void expect_no_adb_left() {
        EXPECT_TRUE(eventually([&] { return ended(adb_pid_) && ended(phone_pid_); }))
            << "adb " << adb_pid_ << " or its phone " << phone_pid_ << " still runs";
        const std::string ours = "KORVEL_FAKE_ADB_PHONE=" + phone_.root();
        EXPECT_TRUE(eventually([&] { return running_with(ours).empty(); }))
            << running_with(ours).size() << " processes of this test's adb still run";
    }

    // Neither a hidden upload nor the file itself on the phone.
    void expect_no_upload_on_phone() {
        for (const std::string& name : korvel_testing::files_in(phone_.host("/sdcard"))) {
            EXPECT_FALSE(name.starts_with(".korvel-upload-")) << name << " is left on the phone";
            EXPECT_NE(name, "up.bin") << "the upload went on";
        }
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
    expect_no_adb_left();
    EXPECT_TRUE(korvel_testing::files_in(chosen).empty());
    EXPECT_FALSE(fs::exists(chosen + "/big.bin"));
}

enum class Copy { Download, Upload };

struct SignalCase {
    const char* name;
    Copy copy;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

// Control-C in the terminal, a `kill`, the terminal closed: each ends
// korvel by that signal, after the same clean-up as closing the window.
// The children lead groups of their own, out of the terminal's reach, so
// korvel ends them itself.
const SignalCase kSignalCases[] = {
    {"DownloadInterrupted", Copy::Download, SIGINT},
    {"DownloadTerminated", Copy::Download, SIGTERM},
    {"DownloadHungUp", Copy::Download, SIGHUP},
    {"UploadInterrupted", Copy::Upload, SIGINT},
    {"UploadTerminated", Copy::Upload, SIGTERM},
    {"UploadHungUp", Copy::Upload, SIGHUP},
};

class SignalQuitWindow : public QuitWindow, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalQuitWindow, ASignalEndsTheCopyWithKorvelAndLeavesNoFile) {
    const SignalCase& c = GetParam();
    const std::string chosen = home_ / "chosen";
    if (c.copy == Copy::Download) {
        start_download(chosen, {});
    } else {
        start_upload();
    }
    if (HasFatalFailure()) return;
    const pid_t korvel = parent_of(adb_pid_);
    ASSERT_EQ(korvel, korvel_->pid());

    ASSERT_EQ(::kill(korvel, c.signal), 0);
    EXPECT_FALSE(korvel_->wait_exit(std::chrono::seconds(30)).has_value());
    EXPECT_EQ(korvel_->end_signal(), c.signal) << "ended by the signal it was sent";
    expect_no_adb_left();
    if (c.copy == Copy::Download) {
        EXPECT_EQ(korvel_testing::files_in(chosen), std::vector<std::string>{});
    } else {
        expect_no_upload_on_phone();
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalQuitWindow, ::testing::ValuesIn(kSignalCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Each test ends its own X server: a logout, a restarted or crashed server,
// a dropped remote session.
class LostDisplayWindow : public QuitWindow {
  protected:
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void SetUp() override { start_server(); }
    void TearDown() override {
        QuitWindow::TearDown();
        delete xvfb_;
        xvfb_ = nullptr;
    }
};

TEST_F(LostDisplayWindow, ADownloadEndsWithKorvelAndLeavesNoFile) {
    const std::string chosen = home_ / "chosen";
    start_download(chosen, {});
    if (HasFatalFailure()) return;

    xvfb_->kill_server();
    EXPECT_EQ(korvel_->wait_exit(std::chrono::seconds(30)), std::optional<int>(1));
    EXPECT_TRUE(korvel_->wait_for_line("quenta: lost the connection to the display \"" +
                                       std::string(xvfb_->display_name()) + "\""));
    expect_no_adb_left();
    EXPECT_EQ(korvel_testing::files_in(chosen), std::vector<std::string>{});
}

}  // namespace
