// The ADB backend through Debian's real `adb` client and an emulated phone
// running Android's own userland (testing/adb/peer_phone.hpp): the check
// that the fake client the other tests use tells the truth where it could
// hide a difference (standard input and its end, exit statuses, the words
// of a failure, a phone that goes away mid-copy).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "adb/backend.hpp"
#include "adb/commands.hpp"
#include "testing/adb/peer_phone.hpp"
#include "testing/lib/local_files.hpp"

using namespace korvel_core;
using namespace korvel_core::adb;
using korvel_testing::PeerPhone;
using korvel_testing::read_file;
using korvel_testing::write_file;
using PeerShell = korvel_testing::PeerPhone::Shell;

namespace {

std::string peer_shell_name(const ::testing::TestParamInfo<PeerShell>& info) {
    return info.param == PeerShell::V2 ? "ShellV2" : "LegacyShell";
}

// Every byte value, in an order that is no run of one value.
std::string every_byte(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 256);
    return out;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> hidden_uploads(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& name : names_in(folder))
        if (is_upload_temp(name)) out.push_back(name);
    return out;
}

uint64_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Waits (at most 60 s) for a hidden file in `folder` whose name `ours`
// accepts to hold at least `bytes`: a copy well under way. Gives its path.
std::string wait_for_partial(const std::string& folder, std::function<bool(std::string)> ours,
                             uint64_t bytes) {
    for (int i = 0; i < 12000; ++i) {
        for (const auto& name : names_in(folder))
            if (ours(name) && size_of(folder + "/" + name) >= bytes) return folder + "/" + name;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

class AdbPeer : public ::testing::TestWithParam<PeerShell> {
  protected:
    void SetUp() override {
        if (auto why = korvel_testing::adb_peer_unavailable()) GTEST_SKIP() << *why;
        Status started = phone.start();
        ASSERT_TRUE(started.ok()) << started.error().alt();
    }

    PeerPhone phone{GetParam()};
};

}  // namespace

// What an upload carries arrives byte for byte under its name, through the
// shell's standard input on a v2 phone and through the tool's own push and
// a second shell on a legacy one; the hidden copy never stays.
TEST_P(AdbPeer, UploadsEveryByteAndOnlyAWholeCopyTakesTheName) {
    struct Case {
        const char* name;
        std::string remote;
        std::string data;
        std::optional<std::string> before;
    } cases[] = {
        {"every byte value over several input blocks", "/sdcard/all.bin", every_byte(200000), {}},
        {"nothing at all", "/sdcard/empty.bin", "", {}},
        {"exactly one input block", "/sdcard/block.bin", every_byte(65536), {}},
        {"past the largest counted size: measured",
         "/sdcard/large.bin",
         every_byte(kMaxCountedBlock + 1),
         {}},
        {"over an earlier copy", "/sdcard/all.bin", every_byte(1000), every_byte(200000)},
        {"a name with quotes, spaces and a line break",
         "/sdcard/it's \"a\"\nphoto $(x).jpg",
         "q",
         {}},
        {"a name that reads as an option", "/sdcard/-rf", "dash", {}},
        {"a name in UTF-8", "/sdcard/Ünïcödé 日本語.txt", "u", {}},
    };
    AdbBackend adb = phone.backend();
    const std::string local = phone.local("upload");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            ASSERT_EQ(read_file(phone.host(c.remote)), c.before);
        }
        ASSERT_TRUE(write_file(local, c.data));
        Status pushed = adb.push(phone.serial(), local, c.remote);
        ASSERT_TRUE(pushed.ok()) << pushed.error().alt();
        EXPECT_EQ(read_file(phone.host(c.remote)), c.data);
        EXPECT_EQ(hidden_uploads(phone.sdcard()), std::vector<std::string>{});
    }
}

// A refused upload says what the phone said, leaves what was there, and
// leaves no hidden copy behind.
TEST_P(AdbPeer, ARefusedUploadSaysWhyInThePhonesWords) {
    ASSERT_TRUE(write_file(phone.host("/sdcard/file"), "a file"));
    std::filesystem::create_directory(phone.host("/sdcard/folder.jpg"));
    const std::string local = phone.local("a.jpg");
    ASSERT_TRUE(write_file(local, "new copy"));
    struct Case {
        const char* name;
        std::string remote;
        std::string words;
    } cases[] = {
        {"onto a folder", "/sdcard/folder.jpg", "a folder has that name"},
        {"below a file", "/sdcard/file/a.jpg", "Not a directory"},
    };
    AdbBackend adb = phone.backend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status pushed = adb.push(phone.serial(), local, c.remote);
        ASSERT_FALSE(pushed.ok());
        const std::string& told = pushed.error().message();
        EXPECT_TRUE(told.starts_with("adb -s " + phone.serial() + " push " + local + " " +
                                     c.remote + " failed: "))
            << told;
        EXPECT_NE(told.find(c.words), std::string::npos) << told;
        EXPECT_EQ(told.find(".korvel-"), std::string::npos) << told;
        EXPECT_EQ(names_in(phone.sdcard()), (std::vector<std::string>{"file", "folder.jpg"}));
        EXPECT_EQ(names_in(phone.host("/sdcard/folder.jpg")), std::vector<std::string>{});
        EXPECT_EQ(read_file(phone.host("/sdcard/file")), "a file");
    }
}

// One listing, search, download, folder, rename and delete, as the
// explorer asks for them; a refused change fails in the phone's words even
// where the shell reports no exit status.
TEST_P(AdbPeer, ListsSearchesAndChangesThePhone) {
    std::filesystem::create_directories(phone.host("/sdcard/DCIM/Camera"));
    ASSERT_TRUE(write_file(phone.host("/sdcard/DCIM/Cat 1.JPG"), std::string(1234, 'c')));
    ASSERT_TRUE(write_file(phone.host("/sdcard/keep.txt"), "keep"));
    AdbBackend adb = phone.backend();
    const std::string& serial = phone.serial();

    auto devices = adb.list_devices();
    ASSERT_TRUE(devices.ok()) << devices.error().alt();
    EXPECT_EQ(*devices, (std::vector<DeviceInfo>{{serial, "Pixel Emu"}}));

    auto listed = adb.list_dir(serial, "/sdcard/DCIM");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    std::map<std::string, Entry> by_name;
    for (const auto& e : *listed) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), 2u);
    EXPECT_EQ(by_name["Cat 1.JPG"].path, "/sdcard/DCIM/Cat 1.JPG");
    EXPECT_EQ(by_name["Cat 1.JPG"].kind, EntryKind::File);
    EXPECT_EQ(by_name["Cat 1.JPG"].size, 1234u);
    EXPECT_TRUE(by_name["Cat 1.JPG"].modified.has_value());
    EXPECT_EQ(by_name["Camera"].kind, EntryKind::Dir);

    // /sdcard is a link on the phone: the search walks into it all the same.
    auto found = adb.find(serial, "/sdcard", "cat 1");
    ASSERT_TRUE(found.ok()) << found.error().alt();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().path, "/sdcard/DCIM/Cat 1.JPG");
    EXPECT_EQ(found->front().kind, EntryKind::File);

    const std::string local = phone.local("Cat 1.JPG");
    Status pulled = adb.pull(serial, "/sdcard/DCIM/Cat 1.JPG", local);
    ASSERT_TRUE(pulled.ok()) << pulled.error().alt();
    EXPECT_EQ(read_file(local), std::string(1234, 'c'));

    ASSERT_TRUE(adb.mkdir(serial, "/sdcard/New/Sub").ok());
    EXPECT_TRUE(std::filesystem::is_directory(phone.host("/sdcard/New/Sub")));
    ASSERT_TRUE(adb.rename(serial, "/sdcard/DCIM/Cat 1.JPG", "/sdcard/New/cat.jpg").ok());
    EXPECT_EQ(read_file(phone.host("/sdcard/New/cat.jpg")), std::string(1234, 'c'));
    Status taken = adb.rename(serial, "/sdcard/New/cat.jpg", "/sdcard/keep.txt");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message(), "“keep.txt” already exists in the destination folder");
    ASSERT_TRUE(adb.delete_entry(serial, "/sdcard/New/cat.jpg", false).ok());
    ASSERT_TRUE(adb.delete_entry(serial, "/sdcard/DCIM", true).ok());
    EXPECT_EQ(names_in(phone.sdcard()), (std::vector<std::string>{"New", "keep.txt"}));
    EXPECT_EQ(names_in(phone.host("/sdcard/New")), std::vector<std::string>{"Sub"});

    Status refused = adb.mkdir(serial, "/sdcard/keep.txt/x");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find(" failed: mkdir: '/sdcard/keep.txt/x': Not a "
                                             "directory"),
              std::string::npos)
        << refused.error().message();
}

INSTANTIATE_TEST_SUITE_P(Shells, AdbPeer, ::testing::Values(PeerShell::V2, PeerShell::Legacy),
                         peer_shell_name);

namespace {

// A file far larger than any copy gets through before the phone is killed.
constexpr uint64_t kHugeBytes = uint64_t{2} << 30;
// How much of it is under way when the phone goes.
constexpr uint64_t kUnderWay = 1 << 20;

enum class Transfer { Upload, Download };

struct Killed {
    Transfer transfer;
    PeerShell shell;
};

std::string killed_name(const ::testing::TestParamInfo<Killed>& info) {
    return std::string(info.param.transfer == Transfer::Upload ? "Upload" : "Download") +
           (info.param.shell == PeerShell::V2 ? "ShellV2" : "LegacyShell");
}

class AdbPeerKilled : public ::testing::TestWithParam<Killed> {
  protected:
    void SetUp() override {
        if (auto why = korvel_testing::adb_peer_unavailable()) GTEST_SKIP() << *why;
        Status started = phone.start();
        ASSERT_TRUE(started.ok()) << started.error().alt();
    }

    PeerPhone phone{GetParam().shell};
};

}  // namespace

// The phone killed mid-copy: the earlier copy stays whole under its name on
// both sides, nothing partial is ever shown, and the failure names the
// user's paths and says what became of the phone.
TEST_P(AdbPeerKilled, MidCopyTheEarlierCopyStaysWholeAndNothingPartialShows) {
    const Killed& k = GetParam();
    const std::string earlier = "the earlier copy";
    const std::string remote = "/sdcard/v.mp4";
    const std::string local = phone.local("v.mp4");
    AdbBackend adb = phone.backend();
    Status copied;
    std::thread copying;
    std::string partial;
    if (k.transfer == Transfer::Upload) {
        ASSERT_TRUE(write_file(phone.host(remote), earlier));
        ASSERT_TRUE(write_file(local, ""));
        std::filesystem::resize_file(local, kHugeBytes);
        copying = std::thread([&] { copied = adb.push(phone.serial(), local, remote); });
        partial = wait_for_partial(
            phone.sdcard(), [](const std::string& name) { return is_upload_temp(name); },
            kUnderWay);
    } else {
        ASSERT_TRUE(write_file(phone.host(remote), ""));
        std::filesystem::resize_file(phone.host(remote), kHugeBytes);
        ASSERT_TRUE(write_file(local, earlier));
        copying = std::thread([&] { copied = adb.pull(phone.serial(), remote, local); });
        partial = wait_for_partial(
            std::filesystem::path(local).parent_path(),
            [](const std::string& name) { return name.starts_with(".v.mp4.korvel-tmp-"); },
            kUnderWay);
    }
    Status killed = phone.kill();
    copying.join();
    ASSERT_FALSE(partial.empty()) << "no copy got under way";
    ASSERT_TRUE(killed.ok()) << killed.error().alt();

    ASSERT_FALSE(copied.ok());
    const std::string& told = copied.error().message();
    const std::string verb = k.transfer == Transfer::Upload ? " push " + local + " " + remote
                                                            : " pull " + remote + " " + local;
    EXPECT_TRUE(told.starts_with("adb -s " + phone.serial() + verb + " failed: ")) << told;
    EXPECT_EQ(told.find(".korvel-"), std::string::npos) << told;
    // The real tool says nothing of its own when the phone goes mid-stream
    // or mid-download; its push says it could not read from the phone.
    const std::string why = k.transfer == Transfer::Upload && k.shell == PeerShell::Legacy
                                ? "couldn't read from device"
                                : kToolGone;
    EXPECT_NE(told.find(why), std::string::npos) << told;

    if (k.transfer == Transfer::Upload) {
        EXPECT_EQ(read_file(phone.host(remote)), earlier);
        // What arrived stays hidden on the phone, which is gone before it
        // could be removed; the next listing sweeps it once it is old.
        for (const auto& name : names_in(phone.sdcard())) {
            if (name == "v.mp4") continue;
            EXPECT_TRUE(is_upload_temp(name)) << name;
            EXPECT_LT(size_of(phone.sdcard() + "/" + name), kHugeBytes) << name;
        }
    } else {
        EXPECT_EQ(size_of(phone.host(remote)), kHugeBytes);
        EXPECT_EQ(read_file(local), earlier);
        EXPECT_EQ(names_in(std::filesystem::path(local).parent_path()),
                  std::vector<std::string>{"v.mp4"});
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, AdbPeerKilled,
                         ::testing::Values(Killed{Transfer::Upload, PeerShell::V2},
                                           Killed{Transfer::Upload, PeerShell::Legacy},
                                           Killed{Transfer::Download, PeerShell::V2}),
                         killed_name);
