// The real `korvel` against a real MTP responder (umtprd serving a folder,
// reached through our libusb layer and the peer harness's libusb
// replacement), with no ADB phone: the scan finds the MTP phone, the window
// lists its folder, a file added on the phone's side shows up once the
// change watcher has noticed, and the file operations change the served
// folder.
#include <cstdint>
#include <filesystem>

#include "testing/lib/local_files.hpp"
#include "testing/usb/mtp_peer.hpp"
#include "tests/explorer/file_ops_window.hpp"

using namespace korvel_testing;
namespace fs = std::filesystem;

namespace {

const std::string kNoPhones = "List of devices attached\n\n";

// The responder's client variables, and the driver's log on standard error,
// where it reports each reading of the phone's change counter.
std::vector<std::pair<std::string, std::string>> logged_client_env(const MtpResponder& responder) {
    auto env = responder.client_env();
    env.emplace_back("KORVEL_MTP_DEBUG", "1");
    return env;
}

// Waits until the change watcher has read the phone's change counter, the
// reference later readings are compared with.
bool wait_for_change_reading(ChildProcess& korvel) {
    const std::string reading = std::string("[mtp] ") + kMtpPeerSerial + ": change counter read: ";
    return eventually(
        [&] {
            korvel.read_for(std::chrono::milliseconds(20));
            for (const auto& line : korvel.lines())
                if (line.starts_with(reading)) return true;
            return false;
        },
        seconds(60));
}

// The folder as the phone lists it at "/sdcard", its storage root.
std::vector<korvel_core::Entry> served_entries(const fs::path& folder) {
    std::vector<korvel_core::Entry> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        korvel_core::Entry entry;
        entry.name = e.path().filename();
        entry.path = "/sdcard/" + entry.name;
        entry.kind = e.is_directory() ? korvel_core::EntryKind::Dir : korvel_core::EntryKind::File;
        entry.size = e.is_directory() ? 0 : e.file_size();
        out.push_back(entry);
    }
    korvel_core::sort_entries(out);
    return out;
}

TEST_F(ExplorerWindow, FindsAnMtpPhoneAndFollowsItsChanges) {
    if (!mtp_peer_present()) GTEST_SKIP() << "no MTP peer at " << mtp_peer_dir();
    const fs::path lib = fs::path(KORVEL_BINARY_DIR) / "mtp-peer";
    auto built = build_mtp_peer(lib);
    ASSERT_TRUE(built.ok()) << built.error().alt();

    TempFolder served_root;
    const fs::path served = fs::path(served_root.path()) / "phone";
    fs::create_directories(served / "Music");
    std::ofstream(served / "photo.jpg") << std::string(2048, 'j');
    std::ofstream(served / "notes.txt") << "hello";
    MtpResponder responder(lib, fs::path(served_root.path()) / "state");
    auto started = responder.start(served);
    ASSERT_TRUE(started.ok()) << started.error().alt();

    start(kNoPhones, fake_adb_path(), logged_client_env(responder));
    if (HasFatalFailure()) return;

    auto listing = [&](const std::string& status) -> Inner& {
        Inner& s = expected();
        s.serial = "01234567";
        s.backend = rig_->mtp;
        s.device_name = responder.product();
        s.protocol = "MTP";
        s.entries = served_entries(served);
        s.status.show(status);
        return s;
    };
    expect_window_shows(listing("3 items"), seconds(60));
    // The watcher's first reading of the phone's change counter only sets
    // its reference, and the counter is there only once the phone is open,
    // which the listing just did; a change before that reading would be
    // taken into the reference.
    ASSERT_TRUE(wait_for_change_reading(*korvel_));

    // Moved in whole, so the phone announces one finished object: a file
    // written in place is announced twice, and a change reported while the
    // first relisting runs is not replayed.
    std::ofstream(served / "added.txt") << "from the phone";
    // The watcher polls once a second.
    expect_window_shows(listing("4 items"), seconds(60));

    // The window goes before the phone does.
    korvel_.reset();
}

// korvel with the fake desktop tools, and umtprd serving a folder of its
// own as the only phone. The window goes before the phone does: korvel is
// stopped in TearDown, the responder after it.
class MtpToolsWindow : public ExplorerToolsWindow {
  protected:
    // Serves a folder holding `files` (name, bytes) and `sparse` ones (name,
    // size; all zeros, taking no room) and starts korvel, which finds the
    // phone and lists it; skips without the MTP peer.
    void start_serving(const std::vector<std::pair<std::string, std::string>>& files,
                       const std::vector<std::pair<std::string, std::uintmax_t>>& sparse = {}) {
        if (!mtp_peer_present()) GTEST_SKIP() << "no MTP peer at " << mtp_peer_dir();
        const fs::path lib = fs::path(KORVEL_BINARY_DIR) / "mtp-peer";
        auto built = build_mtp_peer(lib);
        ASSERT_TRUE(built.ok()) << built.error().alt();
        served_ = fs::path(served_root_.path()) / "phone";
        fs::create_directories(served_);
        for (const auto& [name, bytes] : files) std::ofstream(served_ / name) << bytes;
        for (const auto& [name, size] : sparse) {
            std::ofstream(served_ / name).close();
            fs::resize_file(served_ / name, size);
        }
        responder_ = std::make_unique<MtpResponder>(lib, fs::path(served_root_.path()) / "state");
        auto started = responder_->start(served_);
        ASSERT_TRUE(started.ok()) << started.error().alt();

        start_with_tools(kNoPhones, logged_client_env(*responder_));
        if (HasFatalFailure()) return;
        expect_window_shows(listing(std::nullopt, ""), seconds(60));
        // The change watcher's first reading follows the phone's opening; the
        // operations that follow are measured from it, so each relisting they
        // cause comes after the selection the step before made.
        ASSERT_TRUE(wait_for_change_reading(*korvel_));
    }

    // The window on the served folder; an empty status is the item count.
    Inner& listing(std::optional<std::size_t> row, const std::string& status) {
        Inner& s = expected();
        s.serial = "01234567";
        s.backend = rig_->mtp;
        s.device_name = responder_->product();
        s.protocol = "MTP";
        s.entries = served_entries(served_);
        s.selection = row;
        s.status.show(status.empty() ? std::to_string(s.entries.size()) + " items" : status);
        return s;
    }

    TempFolder served_root_;
    fs::path served_;
    std::unique_ptr<MtpResponder> responder_;
};

TEST_F(MtpToolsWindow, FileOperationsOverMtpChangeTheServedFolder) {
    const std::string upload = home_ / "upload.bin";
    write_file(upload, "local bytes");
    const std::string chosen = home_ / "chosen";
    fs::create_directory(chosen);
    tools_.answer("zenity", {
                                {0, chosen + "\n"},  // download panel
                                {0, ""},             // delete, OK
                                {0, upload + "\n"},  // upload panel
                            });
    start_serving({{"a.txt", "phone bytes"}, {"b.txt", "to be deleted"}});
    if (HasFatalFailure() || IsSkipped()) return;

    click_at(500, row_mid(0));
    press(korvel::Btn::Download);
    expect_window_shows(listing(0, "Downloaded a.txt \u2014 revealed in Finder"), seconds(60));
    EXPECT_EQ(read_file(chosen + "/a.txt"), "phone bytes");

    click_at(500, row_mid(1));
    press(korvel::Btn::Delete);
    EXPECT_TRUE(eventually([&] { return !fs::exists(served_ / "b.txt"); }, seconds(60)));

    press(korvel::Btn::NewFolder);
    EXPECT_TRUE(eventually([&] { return fs::is_directory(served_ / "New Folder"); }, seconds(60)));

    press(korvel::Btn::Upload);
    EXPECT_TRUE(eventually([&] { return read_file(served_ / "upload.bin") == "local bytes"; },
                           seconds(60)));
    expect_window_shows(listing(std::nullopt, "Uploaded upload.bin"), seconds(60));
}

// Quitting while a download runs inside korvel: there is no child process
// to stop, and a big copy outlasts the time quitting waits for the work;
// korvel ends all the same, and nothing of the copy is left in the chosen
// folder, neither its partial file nor the whole file taking its name while
// korvel waits.
TEST_F(MtpToolsWindow, QuittingDuringADownloadLeavesNothingInTheChosenFolder) {
    const std::string chosen = home_ / "chosen";
    fs::create_directory(chosen);
    tools_.answer("zenity", {
                                {0, chosen + "\n"},  // download panel
                                {0, ""},             // quit? OK
                            });
    // Far more than goes over before korvel has quit.
    start_serving({}, {{"big.bin", std::uintmax_t{3} << 30}});
    if (HasFatalFailure() || IsSkipped()) return;

    click_at(500, row_mid(0));
    press(korvel::Btn::Download);
    auto bytes_arrived = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(chosen, ec))
            if (e.is_regular_file(ec) && e.file_size(ec) > 0) return true;
        return false;
    };
    ASSERT_TRUE(eventually(bytes_arrived, seconds(60)));

    close_window(d(), win_);
    EXPECT_EQ(korvel_->wait_exit(seconds(30)), std::optional<int>(0));
    EXPECT_EQ(files_in(chosen), std::vector<std::string>{});
}

// A download onto a local file of that name and an upload onto a phone file
// of that name ask first: Cancel leaves both sides' bytes as they were, OK
// replaces.
TEST_F(MtpToolsWindow, ReplacingAFileOverMtpAsksFirst) {
    prepare_replacing();
    start_serving({{"a.txt", "phone a"}, {"b.txt", "phone b"}});
    if (HasFatalFailure() || IsSkipped()) return;
    expect_replacing_asks_first(
        [&](std::optional<std::size_t> row, const std::string& status) -> Inner& {
            return listing(row, status);
        },
        [&](const char* name) { return read_file(served_ / name); }, seconds(60));
}

}  // namespace
