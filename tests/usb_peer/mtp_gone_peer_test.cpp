// A phone that goes away mid-transfer, played by the real responder stopped
// by its process id: a download keeps the destination as it was, an upload
// leaves nothing under the real name in the served folder, and after the
// responder is back the same transfers go through (a client case: see
// testing/usb/mtp_peer_test.hpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "mtp/backend.hpp"
#include "mtp/codes.hpp"
#include "mtp/replace.hpp"
#include "platform/libusb/libusb.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/usb/mtp_peer.hpp"
#include "testing/usb/mtp_peer_test.hpp"
#include "tests/usb_peer/peer_backend.hpp"
#include "tests/usb_peer/stop_before.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel_core;
using namespace korvel_core::mtp;
using korvel_testing::files_in;
using korvel_testing::read_file;
using korvel_testing::write_file;

const fs::path kPeerLib = fs::path(KORVEL_BINARY_DIR) / "mtp-peer";
constexpr size_t kLargeFile = 64'000'000;
// How far a transfer gets before the responder is stopped.
constexpr uintmax_t kCutAt = 20'000'000;

uintmax_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The cases here stop and restart responders and write tens of megabytes;
// they take turns (a lock in the build tree), so that one case's writes
// never hold up another's responder past its time-outs.
class OneAtATime {
  public:
    OneAtATime()
        : fd_(::open((fs::path(KORVEL_BINARY_DIR) / "peer-gone.lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~OneAtATime() {
        if (fd_ >= 0) ::close(fd_);
    }
    OneAtATime(const OneAtATime&) = delete;
    OneAtATime& operator=(const OneAtATime&) = delete;

  private:
    int fd_;
};

// Stops the responder with SIGKILL, as a cable pulled out, once a download
// has moved `kCutAt` bytes into the file that `growing` names (looked for
// again each time, since its name may not be known in advance).
class Cutter {
  public:
    Cutter(pid_t responder, std::function<fs::path()> growing)
        : thread_([this, responder, growing = std::move(growing)] {
              // The transfer runs in a real process pair: only its file shows
              // how far it got.
              auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
              while (!stop_.load() && std::chrono::steady_clock::now() < give_up) {
                  if (size_or_zero(growing()) >= kCutAt) {
                      cut_ = ::kill(responder, SIGKILL) == 0;
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~Cutter() { finish(); }
    // Whether the responder was stopped mid-transfer.
    bool finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return cut_;
    }

  private:
    std::atomic<bool> stop_{false};
    bool cut_ = false;
    std::thread thread_;
};

// The hidden file a download fills beside its destination, if any.
fs::path download_temp(const fs::path& folder, const std::string& name) {
    for (const std::string& f : files_in(folder.string()))
        if (f.rfind("." + name + ".korvel-", 0) == 0) return folder / f;
    return folder / "none";
}

// The text a person reads (the explorer shows the whole chain): the file,
// the operation going on, and why it stopped; never a temporary file of ours.
void expect_told(const Error& error, const std::string& file, const std::string& operation) {
    const std::string told = error.alt();
    EXPECT_NE(told.find(file), std::string::npos) << told;
    EXPECT_NE(told.find(operation + ": "), std::string::npos) << told;
    EXPECT_EQ(told.find(".korvel"), std::string::npos) << told;
    EXPECT_TRUE(told.find("disconnected") != std::string::npos ||
                told.find("timeout") != std::string::npos)
        << told;
}

// Each placement draws the token of its hidden names anew: read as "*".
std::vector<std::string> without_tokens(std::vector<std::string> names) {
    for (std::string& name : names) {
        std::optional<HiddenCopy> hidden = hidden_copy(name);
        if (hidden && !hidden->token.empty())
            name.replace(name.find(hidden->token), hidden->token.size(), "*");
    }
    return names;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return without_tokens(out);
}

// The files of a served folder, a token read as "*".
std::vector<std::string> served_in(const fs::path& folder) {
    return without_tokens(files_in(folder.string()));
}

// The sizes of the served files that are hidden copies, largest first.
std::vector<uintmax_t> hidden_sizes(const fs::path& folder) {
    std::vector<uintmax_t> out;
    for (const std::string& f : files_in(folder.string()))
        if (hidden_copy(f)) out.push_back(size_or_zero(folder / f));
    std::sort(out.rbegin(), out.rend());
    return out;
}

}  // namespace

MTP_PEER_TEST(PeerGone, ATransferCutByThePhoneGoingAwayLeavesNothingPartial) {
    OneAtATime turn;
    const fs::path folder = korvel_testing::mtp_peer_folder();
    const fs::path state = korvel_testing::mtp_peer_state();
    const fs::path root = folder / "Gone";
    fs::create_directories(root);
    ASSERT_TRUE(write_file((root / "big.bin").string(), std::string(kLargeFile, 'p')));

    korvel_testing::TempFolder local;
    const std::string earlier = "the user's earlier copy";
    ASSERT_TRUE(write_file(local / "big.bin", earlier));
    ASSERT_TRUE(write_file(local / "up.bin", std::string(kLargeFile, 'u')));

    std::optional<pid_t> pid = korvel_testing::mtp_responder_pid(state);
    ASSERT_TRUE(pid);
    // Uploads are cut once `kCutAt` bytes have left.
    bool upload_stopped = false;
    korvel_testing::peer::StopBefore upload_cut(
        korvel_core::usb::libusb_host(), op::SendObject, 1,
        [&] { upload_stopped = ::kill(*pid, SIGKILL) == 0; }, kCutAt);
    korvel_testing::peer::PeerBackend phone(&upload_cut);
    MtpBackend& backend = *phone.backend;
    const std::string& serial = phone.serial;

    // A download, cut: the user's earlier copy stays, and nothing else.
    Cutter download_cut(*pid, [&] { return download_temp(local.path(), "big.bin"); });
    Status pulled = backend.pull(serial, "/sdcard/Gone/big.bin", local / "big.bin");
    ASSERT_TRUE(download_cut.finish()) << "the download ended before it could be cut";
    ASSERT_FALSE(pulled.ok());
    EXPECT_TRUE(pulled.error().message().starts_with("download /sdcard/Gone/big.bin"))
        << pulled.error().alt();
    expect_told(pulled.error(), "/sdcard/Gone/big.bin", "GetPartialObject64");
    EXPECT_EQ(read_file(local / "big.bin"), earlier);
    EXPECT_EQ(files_in(local.path()), (std::vector<std::string>{"big.bin", "up.bin"}));

    // An upload, cut: nothing under the real name in the served folder, and
    // the phone lists nothing partial once it is back.
    ASSERT_TRUE(korvel_testing::restart_mtp_responder(kPeerLib, folder, state).ok());
    pid = korvel_testing::mtp_responder_pid(state);
    ASSERT_TRUE(pid);
    Status pushed = backend.push(serial, local / "up.bin", "/sdcard/Gone/up.bin");
    ASSERT_TRUE(upload_stopped) << "the upload was never cut: "
                                << (pushed.ok() ? "it went through" : pushed.error().alt());
    ASSERT_FALSE(pushed.ok());
    expect_told(pushed.error(), "/sdcard/Gone/up.bin", "SendObject");
    EXPECT_FALSE(fs::exists(root / "up.bin"));

    ASSERT_TRUE(korvel_testing::restart_mtp_responder(kPeerLib, folder, state).ok());
    auto listed = backend.list_dir(serial, "/sdcard/Gone");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    EXPECT_EQ(names_of(*listed), std::vector<std::string>{"big.bin"});

    // Back again, both transfers go through whole.
    Status again = backend.push(serial, local / "up.bin", "/sdcard/Gone/up.bin");
    ASSERT_TRUE(again.ok()) << again.error().alt();
    EXPECT_EQ(size_or_zero(root / "up.bin"), kLargeFile);
    Status pulled_again = backend.pull(serial, "/sdcard/Gone/big.bin", local / "big.bin");
    ASSERT_TRUE(pulled_again.ok()) << pulled_again.error().alt();
    EXPECT_EQ(size_or_zero(local / "big.bin"), kLargeFile);
    EXPECT_EQ(files_in(local.path()), (std::vector<std::string>{"big.bin", "up.bin"}));
    std::vector<std::string> served_files = files_in(root.string());
    EXPECT_EQ(std::count(served_files.begin(), served_files.end(), "up.bin"), 1);
    fs::remove_all(root);
}

// A replacement whose phone goes away at a chosen step (the responder
// stopped by its process id just before that command leaves): a whole copy
// stays under some name in the served folder, and once the responder is
// back the next listing shows the file under its own name, whole, and
// nothing of ours besides.
MTP_PEER_TEST(PeerGone, AReplacementCutBeforeTheRenameKeepsAWholeCopy) {
    OneAtATime turn;
    const fs::path folder = korvel_testing::mtp_peer_folder();
    const fs::path state = korvel_testing::mtp_peer_state();
    struct Case {
        const char* cut_before;
        int nth_rename;  // the responder stops before this SetObjectPropValue
        std::vector<std::string> served_while_gone;
        std::string content_after;
    } cases[] = {
        {"the new copy takes the real name",
         2,
         {".korvel.old.*.photo.jpg", ".korvel.upload.*.photo.jpg"},
         "the old copy"},
        {"the old copy is set aside",
         1,
         {".korvel.upload.*.photo.jpg", "photo.jpg"},
         "the old copy"},
    };
    korvel_testing::TempFolder local;
    ASSERT_TRUE(write_file(local / "photo.jpg", "the new copy, a little longer"));
    for (const Case& c : cases) {
        const fs::path root = folder / "Swap";
        fs::create_directories(root);
        ASSERT_TRUE(write_file((root / "photo.jpg").string(), "the old copy"));
        std::optional<pid_t> pid = korvel_testing::mtp_responder_pid(state);
        ASSERT_TRUE(pid) << c.cut_before;
        bool stopped = false;
        korvel_testing::peer::StopBefore stopper(korvel_core::usb::libusb_host(),
                                                 op::SetObjectPropValue, c.nth_rename,
                                                 [&] { stopped = ::kill(*pid, SIGKILL) == 0; });
        korvel_testing::peer::PeerBackend phone(&stopper);

        Status pushed =
            phone.backend->push(phone.serial, local / "photo.jpg", "/sdcard/Swap/photo.jpg");
        ASSERT_TRUE(stopped) << c.cut_before;
        ASSERT_FALSE(pushed.ok()) << c.cut_before;
        EXPECT_EQ(served_in(root), c.served_while_gone) << c.cut_before;

        ASSERT_TRUE(korvel_testing::restart_mtp_responder(kPeerLib, folder, state).ok());
        auto listed = phone.backend->list_dir(phone.serial, "/sdcard/Swap");
        ASSERT_TRUE(listed.ok()) << c.cut_before << ": " << listed.error().alt();
        EXPECT_EQ(names_of(*listed), std::vector<std::string>{"photo.jpg"}) << c.cut_before;
        EXPECT_EQ(files_in(root.string()), std::vector<std::string>{"photo.jpg"}) << c.cut_before;
        EXPECT_EQ(read_file(root / "photo.jpg"), c.content_after) << c.cut_before;
        fs::remove_all(root);
    }
}

// A phone that refuses renames, its replacement cut while the file goes the
// second time under its own name (the responder stopped by its process id
// once a quarter of that file has left): the checked new copy stays whole
// under its hidden name, listed once the responder is back, whatever the
// partial file under the name holds. The natural next step, the same upload
// again, cut the same way as its own stand-in goes: that stand-in has a name
// of its own, so the whole copy the first cut left is never written over
// (the responder writes an upload into the file of that name). The upload
// after that finishes the job with nothing of ours left.
MTP_PEER_TEST(PeerGone, AReplacementRefusedRenamesCutInItsSecondSendKeepsTheNewCopy) {
    OneAtATime turn;
    const fs::path folder = korvel_testing::mtp_peer_folder();
    const fs::path state = korvel_testing::mtp_peer_state();
    const fs::path root = folder / "Stand";
    fs::create_directories(root);
    ASSERT_TRUE(write_file((root / "clip.bin").string(), "the old copy"));
    constexpr size_t kClip = 16'000'000;
    korvel_testing::TempFolder local;
    ASSERT_TRUE(write_file(local / "clip.bin", std::string(kClip, 'n')));

    std::optional<pid_t> pid = korvel_testing::mtp_responder_pid(state);
    ASSERT_TRUE(pid);
    // The first send goes under the upload name, and its rename is refused;
    // the second makes the stand-in; the third goes under the name.
    bool stopped = false;
    korvel_testing::peer::StopBefore cut(
        korvel_core::usb::libusb_host(), op::SendObject, 3,
        [&] { stopped = ::kill(*pid, SIGKILL) == 0; }, kClip / 4);
    cut.refuse_renames();
    korvel_testing::peer::PeerBackend phone(&cut);
    Status pushed = phone.backend->push(phone.serial, local / "clip.bin", "/sdcard/Stand/clip.bin");
    ASSERT_TRUE(stopped) << "the second send was never cut: "
                         << (pushed.ok() ? "the push went through" : pushed.error().alt());
    ASSERT_FALSE(pushed.ok());
    expect_told(pushed.error(), "/sdcard/Stand/clip.bin", "SendObject");
    EXPECT_EQ(served_in(root), (std::vector<std::string>{".korvel.new.*.clip.bin", "clip.bin"}));
    EXPECT_EQ(hidden_sizes(root), std::vector<uintmax_t>{kClip});
    EXPECT_LT(size_or_zero(root / "clip.bin"), kClip);

    ASSERT_TRUE(korvel_testing::restart_mtp_responder(kPeerLib, folder, state).ok());
    for (int look = 0; look < 2; ++look) {
        auto listed = phone.backend->list_dir(phone.serial, "/sdcard/Stand");
        ASSERT_TRUE(listed.ok()) << listed.error().alt();
        EXPECT_EQ(names_of(*listed),
                  (std::vector<std::string>{".korvel.new.*.clip.bin", "clip.bin"}));
    }
    EXPECT_EQ(hidden_sizes(root), std::vector<uintmax_t>{kClip});

    // The retry: in its fresh session the upload copy's send, its refused
    // rename, then the stand-in's send, cut.
    pid = korvel_testing::mtp_responder_pid(state);
    ASSERT_TRUE(pid);
    bool stopped_again = false;
    cut.again(2, [&] { stopped_again = ::kill(*pid, SIGKILL) == 0; });
    Status retried =
        phone.backend->push(phone.serial, local / "clip.bin", "/sdcard/Stand/clip.bin");
    ASSERT_TRUE(stopped_again) << "the retry's stand-in was never cut: "
                               << (retried.ok() ? "the push went through" : retried.error().alt());
    ASSERT_FALSE(retried.ok());
    std::vector<uintmax_t> sizes = hidden_sizes(root);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], kClip) << "the first cut's whole copy was written over";
    EXPECT_LT(sizes[1], kClip);

    ASSERT_TRUE(korvel_testing::restart_mtp_responder(kPeerLib, folder, state).ok());
    auto listed = phone.backend->list_dir(phone.serial, "/sdcard/Stand");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    // Which of the two stand-ins is whole no listing can tell: both stay.
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{".korvel.new.*.clip.bin",
                                                           ".korvel.new.*.clip.bin", "clip.bin"}));
    EXPECT_EQ(hidden_sizes(root)[0], kClip);

    Status again = phone.backend->push(phone.serial, local / "clip.bin", "/sdcard/Stand/clip.bin");
    ASSERT_TRUE(again.ok()) << again.error().alt();
    EXPECT_EQ(files_in(root.string()), std::vector<std::string>{"clip.bin"});
    EXPECT_EQ(size_or_zero(root / "clip.bin"), kClip);
    fs::remove_all(root);
}
