// The ADB backend end to end: the real backend starts the fake `adb`, which
// runs the command texts with a real shell over a folder standing for the
// phone, and logs every argument vector it was given.
#include "adb/backend.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adb/commands.hpp"
#include "testing/adb/fake_phone.hpp"
#include "testing/lib/local_files.hpp"
#include "tests/adb/local_minute.hpp"

using namespace korvel_core;
using namespace korvel_core::adb;
using korvel_testing::FakePhone;
using korvel_testing::files_in;
using korvel_testing::read_file;
using korvel_testing::TempFolder;

namespace {

// Serial of the only entry in the fixture's device listing whose state is "device"; nearly every
// test addresses this phone.
const char* const kSerial = "SER1";
using Argv = std::vector<std::string>;

// A missing or unreadable file reads as "", so here an absent file and an empty one look the same;
// tests that must tell them apart call read_file and compare the optional.
std::string read(const std::string& path) {
    return korvel_testing::read_file(path).value_or("");
}

void write(const std::string& path, const std::string& contents) {
    korvel_testing::write_file(path, contents);
}

// Sets both the access time (times[0]) and the modification time (times[1]) to whole seconds.
// AT_SYMLINK_NOFOLLOW stamps a symlink itself, not its target. A failed ASSERT here ends only this
// helper, and the calling test goes on.
void set_mtime(const std::string& path, int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Deterministic binary data for exact-copy checks. Byte i is (i*131+7) mod 256, so byte 0 is 7,
// byte 1 is 138 and byte 2 is 13. Because 131 is odd, every value from 0 to 255, NUL included,
// appears once in each run of 256 bytes.
std::string bytes(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 256);
    return out;
}

// Each test gets a fresh FakePhone and a backend bound to it, so nothing a test writes on the
// phone, or injects, carries over to the next test.
class AdbBackendTest : public ::testing::Test {
  protected:
    // One authorized device and one in state "unauthorized". ListsDevicesInStateDevice expects
    // only SER1 back, with its model "Pixel_7" reported as "Pixel 7".
    AdbBackendTest() {
        phone.set_devices(
            "List of devices attached\n"
            "SER1                   device usb:1-2 product:sdk_gphone64 model:Pixel_7 "
            "transport_id:4\n"
            "SER2                   unauthorized usb:1-3 transport_id:5\n\n");
    }

    // Declared before adb on purpose: members are initialized in declaration order, and adb's
    // initializer calls phone.backend(), so the phone must already exist.
    FakePhone phone;
    AdbBackend adb = phone.backend();
};

// Sorted so that comparisons ignore listing order. Duplicate names are kept, so a listing that
// repeats an entry still fails an equality check.
std::vector<std::string> names_of(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Pins the exact argument vector of each operation. The folder gets one trailing slash ("/sdcard"
// becomes '/sdcard/', while "/" stays '/'). A quote in a name is closed, escaped and reopened
// ("It's" becomes 'It'\''s'). Commands that change the phone end in && echo 'korvel: done'.
TEST_F(AdbBackendTest, EachOperationStartsTheToolWithExactArguments) {
    // a.txt feeds pull_head, in.bin is the file the delete case removes, and Old is the folder the
    // rename case moves.
    phone.write("/sdcard/a.txt", "abc");
    phone.write("/sdcard/in.bin", "in");
    phone.make_dir("/sdcard/Old");
    std::string local_out = phone.local("out.bin");

    // want holds one argument vector per start of the tool, in order; an empty list asserts that
    // the call started no process at all.
    struct Case {
        const char* name;
        std::function<bool(AdbBackend&)> call;  // true when the call succeeded
        std::vector<Argv> want;
    } cases[] = {
        {"list_devices", [](AdbBackend& a) { return a.list_devices().ok(); }, {{"devices", "-l"}}},
        {"list_dir sends the folder with one slash",
         [](AdbBackend& a) { return a.list_dir(kSerial, "/sdcard").ok(); },
         {{"-s", "SER1", "shell", "ls -lA -- '/sdcard/'"}}},
        {"list_dir of the root",
         [](AdbBackend& a) { return a.list_dir(kSerial, "/").ok(); },
         {{"-s", "SER1", "shell", "ls -lA -- '/'"}}},
        {"mkdir",
         [](AdbBackend& a) { return a.mkdir(kSerial, "/sdcard/New Folder").ok(); },
         {{"-s", "SER1", "shell", "mkdir -p -- '/sdcard/New Folder' && echo 'korvel: done'"}}},
        {"rename",
         [](AdbBackend& a) { return a.rename(kSerial, "/sdcard/Old", "/sdcard/It's").ok(); },
         {{"-s", "SER1", "shell", rename_command("/sdcard/Old", "/sdcard/It's")}}},
        {"delete a file",
         [](AdbBackend& a) { return a.delete_entry(kSerial, "/sdcard/in.bin", false).ok(); },
         {{"-s", "SER1", "shell", "rm -f -- '/sdcard/in.bin' && echo 'korvel: done'"}}},
        {"delete a folder",
         [](AdbBackend& a) { return a.delete_entry(kSerial, "/sdcard/It's", true).ok(); },
         {{"-s", "SER1", "shell", "rm -rf -- '/sdcard/It'\\''s' && echo 'korvel: done'"}}},
        {"find",
         [](AdbBackend& a) { return a.find(kSerial, "/sdcard", "a").ok(); },
         {{"-s", "SER1", "shell",
           "find '/sdcard/' -iname '*a*' -exec ls -dp -- {} + 2>/dev/null; echo"}}},
        {"find with a blank query starts nothing",
         [](AdbBackend& a) {
             // A query made only of a space, a tab and U+3000 (ideographic space) counts as blank:
             // the call succeeds, returns no entries and starts nothing.
             auto r = a.find(kSerial, "/sdcard", " \t\u3000 ");
             return r.ok() && r->empty();
         },
         {}},
        {"pull_head",
         [&](AdbBackend& a) {
             // The expected argv is built with head_command itself, so this case checks that
             // pull_head uses exec-out and passes 65537 through unchanged; it does not pin the
             // command's text.
             return a.pull_head(kSerial, "/sdcard/a.txt", local_out, 65537).ok();
         },
         {{"-s", "SER1", "exec-out", head_command("/sdcard/a.txt", 65537)}}},
        {"invalidate and change_count start nothing",
         [](AdbBackend& a) {
             // change_count starting no process and returning none right after invalidate means it
             // only reports counts the backend already holds.
             a.invalidate(kSerial);
             return !a.change_count(kSerial).has_value();
         },
         {}},
    };
    // The cases share one phone and run in order: "rename" turns the folder Old into "It's", which
    // "delete a folder" then removes. Reordering the array breaks the later case. clear_calls
    // keeps each case's recorded calls to its own.
    for (const auto& c : cases) {
        phone.clear_calls();
        EXPECT_TRUE(c.call(adb)) << c.name;
        EXPECT_EQ(phone.calls(), c.want) << c.name;
    }
}

TEST_F(AdbBackendTest, ListsDevicesInStateDevice) {
    // SER2 is left out because its state is "unauthorized", not "device".
    auto devices = adb.list_devices();
    ASSERT_TRUE(devices.ok()) << devices.error().alt();
    // The name comes from the model field with underscores turned into spaces; AdbDiscovery's
    // second test shows that the product is used when there is no model.
    EXPECT_EQ(*devices, (std::vector<DeviceInfo>{{"SER1", "Pixel 7"}}));
}

// The file's time is set 17 seconds past the minute, yet the listing reports exactly minute:
// listed times carry only minutes, so the seconds are dropped.
TEST_F(AdbBackendTest, ListsAFolderWithKindsSizesAndTimes) {
    const int64_t minute = local_minute(2024, 1, 15, 10, 30);
    phone.write("/sdcard/DCIM/My Holiday.txt", std::string(1024, 'x'));
    set_mtime(phone.host("/sdcard/DCIM/My Holiday.txt"), minute + 17);
    phone.make_dir("/sdcard/DCIM/Camera");
    set_mtime(phone.host("/sdcard/DCIM/Camera"), minute);
    // An empty file must list with size 0.
    phone.write("/sdcard/DCIM/.nomedia", "");
    // The link target does not exist under the phone folder; the entry must still be reported as a
    // Symlink rather than dropped or resolved.
    std::filesystem::create_symlink("/storage/self/primary", phone.host("/sdcard/DCIM/link"));
    // "\xe9" followed by "." is not valid UTF-8; the listing must turn it into U+FFFD (bytes EF BF
    // BD), as checked below.
    phone.write("/sdcard/DCIM/caf\xe9.jpg", "latin-1 name");

    // A folder with and without a trailing slash must give identical entry paths, with no "//".
    for (const char* folder : {"/sdcard/DCIM", "/sdcard/DCIM/"}) {
        auto listed = adb.list_dir(kSerial, folder);
        ASSERT_TRUE(listed.ok()) << listed.error().alt();
        std::map<std::string, Entry> by_name;
        for (const auto& e : *listed) by_name[e.name] = e;
        // Five entries: the text file, Camera, .nomedia, link and the renamed jpg. The -A in the
        // listing command leaves out "." and "..".
        ASSERT_EQ(by_name.size(), 5u) << folder;

        const Entry& holiday = by_name["My Holiday.txt"];
        EXPECT_EQ(holiday.path, "/sdcard/DCIM/My Holiday.txt") << folder;
        EXPECT_EQ(holiday.kind, EntryKind::File);
        EXPECT_EQ(holiday.size, 1024u);
        EXPECT_EQ(holiday.modified, minute);

        EXPECT_EQ(by_name["Camera"].kind, EntryKind::Dir);
        EXPECT_EQ(by_name["Camera"].path, "/sdcard/DCIM/Camera") << folder;
        EXPECT_EQ(by_name["Camera"].modified, minute);
        EXPECT_EQ(by_name["link"].kind, EntryKind::Symlink);
        EXPECT_EQ(by_name[".nomedia"].size, 0u);
        // Names that are not UTF-8 arrive with the bad byte replaced.
        EXPECT_EQ(by_name.count("caf\xEF\xBF\xBD.jpg"), 1u);
    }
}

// Listing "/" must join each path as "/" + name; a naive join with the folder's added slash would
// give "//sdlink".
TEST_F(AdbBackendTest, ListingTheRootShowsItsLinksWithoutDoubleSlashes) {
    std::filesystem::create_symlink("/storage/self/primary", phone.host("/sdlink"));
    auto listed = adb.list_dir(kSerial, "/");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    bool found = false;
    for (const auto& e : *listed) {
        EXPECT_EQ(e.path, "/" + e.name);
        if (e.name == "sdlink") found = e.kind == EntryKind::Symlink;
    }
    EXPECT_TRUE(found);
}

// 300,000 bytes is several times the 65,536-byte block that pull_head uses, so a truncated or
// partial copy shows up. The upload's local and phone names both contain a space to check quoting
// on both sides.
TEST_F(AdbBackendTest, CopiesWholeFilesBothWays) {
    const std::string data = bytes(300000);
    phone.write("/sdcard/Music/song.bin", data);
    std::string local = phone.local("song.bin");
    ASSERT_TRUE(adb.pull(kSerial, "/sdcard/Music/song.bin", local).ok());
    EXPECT_EQ(read(local), data);

    std::string upload = phone.local("up load.bin");
    write(upload, data.substr(0, 1000));
    ASSERT_TRUE(adb.push(kSerial, upload, "/sdcard/Music/up load.bin").ok());
    EXPECT_EQ(read(phone.host("/sdcard/Music/up load.bin")), data.substr(0, 1000));
}

// pull_head rounds max_bytes up to whole 65,536-byte blocks. For example 65537 needs
// ceil(65537/65536) = 2 blocks, so 131,072 bytes. 0 still reads one block, UINT64_MAX reads the
// whole 200,000-byte file, and a 4-byte file gives its 4 bytes.
TEST_F(AdbBackendTest, PullHeadReadsWholeBlocks) {
    const std::string data = bytes(200000);
    phone.write("/sdcard/v.mp4", data);
    phone.write("/sdcard/small", "tiny");
    struct Case {
        const char* name;
        const char* remote;
        uint64_t max_bytes;
        std::string want;
    } cases[] = {
        {"zero bytes still ask for one block", "/sdcard/v.mp4", 0, data.substr(0, 65536)},
        {"one byte gives one block", "/sdcard/v.mp4", 1, data.substr(0, 65536)},
        {"one past a block gives two", "/sdcard/v.mp4", 65537, data.substr(0, 131072)},
        {"the largest size reads the whole file", "/sdcard/v.mp4", UINT64_MAX, data},
        {"a short file gives what it has", "/sdcard/small", 65536, "tiny"},
    };
    // The same local file is reused across cases, so each case must fully replace what the
    // previous one left.
    std::string local = phone.local("head.bin");
    for (const auto& c : cases) {
        write(local, std::string(300000, 'z'));  // a longer old file is truncated
        // Before each case the destination holds 300,000 bytes, more than any expected result, so
        // leftover 'z' bytes would show at the end.
        auto r = adb.pull_head(kSerial, c.remote, local, c.max_bytes);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().alt();
        EXPECT_EQ(read(local), c.want) << c.name;
    }
}

// mkdir creates missing parents and accepts an existing folder. rename moves across folders.
// Recursive delete removes a tree with nested files, while keep.txt checks that nothing else goes.
TEST_F(AdbBackendTest, ChangesThePhone) {
    phone.write("/sdcard/a/file.txt", "x");
    phone.write("/sdcard/a/deep/more.txt", "y");
    phone.write("/sdcard/keep.txt", "k");

    // The parent /sdcard/new does not exist yet, so this also checks that the mkdir command
    // creates parents (-p).
    ASSERT_TRUE(adb.mkdir(kSerial, "/sdcard/new/nested").ok());
    EXPECT_TRUE(phone.exists("/sdcard/new/nested"));
    ASSERT_TRUE(adb.mkdir(kSerial, "/sdcard/new/nested").ok()) << "an existing folder is fine";

    ASSERT_TRUE(adb.rename(kSerial, "/sdcard/a/file.txt", "/sdcard/new/moved.txt").ok());
    EXPECT_FALSE(phone.exists("/sdcard/a/file.txt"));
    EXPECT_EQ(read(phone.host("/sdcard/new/moved.txt")), "x");

    ASSERT_TRUE(adb.delete_entry(kSerial, "/sdcard/new/moved.txt", false).ok());
    EXPECT_FALSE(phone.exists("/sdcard/new/moved.txt"));
    ASSERT_TRUE(adb.delete_entry(kSerial, "/sdcard/a", true).ok());
    EXPECT_FALSE(phone.exists("/sdcard/a"));
    EXPECT_EQ(phone.names("/sdcard"), (std::vector<std::string>{"keep.txt", "new"}));
}

// The query is matched case-insensitively as a substring ("cat" becomes -iname '*cat*'). Results
// carry size 0 and no time. The search root never appears in its own results, whatever trailing
// slashes it has.
TEST_F(AdbBackendTest, FindsNamesCaseInsensitively) {
    phone.write("/sdcard/DCIM/Cat.JPG", "");
    phone.write("/sdcard/DCIM/dog.jpg", "");
    phone.make_dir("/sdcard/Pictures/CATS");
    phone.write("/sdcard/Pictures/CATS/x.png", "");

    struct Case {
        const char* name;
        std::string root;
        std::string query;
        std::vector<Entry> want;
    } cases[] = {
        {"files and folders, any case",
         "/sdcard",
         "cat",
         {{"Cat.JPG", "/sdcard/DCIM/Cat.JPG", EntryKind::File, 0, std::nullopt},
          {"CATS", "/sdcard/Pictures/CATS", EntryKind::Dir, 0, std::nullopt}}},
        {"the query's wildcards keep their meaning",
         "/sdcard/",
         "d?g",
         {{"dog.jpg", "/sdcard/DCIM/dog.jpg", EntryKind::File, 0, std::nullopt}}},
        {"the root itself is not a result", "/sdcard", "sdcard", {}},
        {"... nor when the root ends in a slash", "/sdcard/", "sdcard", {}},
        {"... or in several", "/sdcard//", "sdcard", {}},
        {"a missing root finds nothing and does not fail", "/sdcard/none", "cat", {}},
    };
    for (const auto& c : cases) {
        auto found = adb.find(kSerial, c.root, c.query);
        ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().alt();
        auto got = *found;
        // find's output order depends on the filesystem, so results are sorted by path before
        // comparing.
        std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.path < b.path; });
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// 1,500 matching files with a cap of 1,000 results: exactly the first 1,000 must come back, not an
// error and not all 1,500.
TEST_F(AdbBackendTest, FindKeepsTheFirstThousandResults) {
    phone.make_dir("/sdcard/many");
    for (int i = 0; i < 1500; ++i) phone.write("/sdcard/many/hit" + std::to_string(i), "");
    auto found = adb.find(kSerial, "/sdcard", "hit");
    ASSERT_TRUE(found.ok()) << found.error().alt();
    EXPECT_EQ(found->size(), 1000u);
}

// Each hostile name is used as a real file name next to bystanders; every
// operation must touch that file only, and nothing the name spells may run.
// One test per name: each runs a dozen sandboxed tool calls.
class AdbHostileName : public AdbBackendTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AdbHostileName, TouchesOnlyTheNamedFile) {
    // The shell starts in "/", so "cd sdcard" leaves a mark where we look.
    const std::string name = GetParam();
    // A bystander file and a sub folder sit beside the named file, so a name such as "*" or "-rf"
    // that widened an operation would remove or list them wrongly.
    phone.make_dir("/sdcard/h/sub");
    phone.write("/sdcard/h/bystander", "b");
    phone.write("/sdcard/h/" + name, "payload");
    const std::string path = "/sdcard/h/" + name;

    auto listed = adb.list_dir(kSerial, "/sdcard/h");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    std::vector<std::string> want = {name, "bystander", "sub"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_of(*listed), want);
    bool seen = false;
    // 7 is the length of "payload", so a match proves that this entry's own line was parsed for
    // the size.
    for (const auto& e : *listed) seen |= e.name == name && e.path == path && e.size == 7;
    EXPECT_TRUE(seen);

    std::string local = phone.local("pulled");
    ASSERT_TRUE(adb.pull(kSerial, path, local).ok());
    EXPECT_EQ(read(local), "payload");
    // Asking for 3 bytes still reads a whole 65,536-byte block, so the 7-byte file comes back
    // complete.
    ASSERT_TRUE(adb.pull_head(kSerial, path, local, 3).ok());
    EXPECT_EQ(read(local), "payload");

    // A query keeps its wildcards and backslash escapes, so names holding
    // those find other things.
    auto found = adb.find(kSerial, "/sdcard/h", name);
    ASSERT_TRUE(found.ok()) << found.error().alt();
    if (name.find_first_of("*\\") == std::string::npos) {
        // find results always carry size 0 and no time, unlike listing entries.
        EXPECT_EQ(*found, (std::vector<Entry>{{name, path, EntryKind::File, 0, std::nullopt}}));
    }

    // Renaming within the same folder: both the old and the new name hold the hostile text.
    ASSERT_TRUE(adb.rename(kSerial, path, path + ".moved").ok());
    EXPECT_EQ(read(phone.host(path + ".moved")), "payload");
    // The same name is also made as a folder under sub, then removed with the recursive delete, so
    // the folder forms of mkdir and rm see the name as well.
    ASSERT_TRUE(adb.mkdir(kSerial, "/sdcard/h/sub/" + name).ok());
    EXPECT_TRUE(phone.exists("/sdcard/h/sub/" + name));
    ASSERT_TRUE(adb.delete_entry(kSerial, "/sdcard/h/sub/" + name, true).ok());
    ASSERT_TRUE(adb.delete_entry(kSerial, path + ".moved", false).ok());

    // Only the bystander and the empty sub folder may remain; any extra or missing name means an
    // operation touched more than the named entry.
    EXPECT_EQ(phone.names("/sdcard/h"), (std::vector<std::string>{"bystander", "sub"}));
    EXPECT_TRUE(phone.names("/sdcard/h/sub").empty());
    EXPECT_FALSE(phone.exists("/sdcard/pwned"));
}

// Covers names with shell syntax, option-like names ("-rf", "--", "-"), glob characters, quotes,
// and line breaks and carriage returns in every position. It also includes names that mimic ls
// error or header lines, which the listing parser must keep as entries.
INSTANTIATE_TEST_SUITE_P(
    Names, AdbHostileName,
    ::testing::Values("it's", "$(cd sdcard;touch pwned)", "`cd sdcard;touch pwned`",
                      "a;cd sdcard;touch pwned", "two\nlines", "-rf", "*", " spaced ",
                      "\\'\"$HOME\"", "--", "a|cd sdcard&&touch pwned", "-",
                      // Names any app can make in shared storage that a listing must keep.
                      "No such file", "ls: Permission denied", "trailing\r", "\nleading", "ends\n",
                      "x -> y", "total 0",
                      // A second line that would read as an entry but for its mode.
                      "report\nquarterly: the 2024 sales went up by far"),
    [](const ::testing::TestParamInfo<std::string>& name) {
        // Test names may only hold letters, digits and underscores, so each case is named by its
        // index instead of its text.
        return "Name" + std::to_string(name.index);
    });

// Messages read "<the tool's arguments joined by spaces> failed: <complaint>". Stderr wins over
// stdout; bad bytes become U+FFFD. Progress meters and summaries are dropped, while an "adb:
// error:" line wins. Stderr lines are joined with "; ". kToolGone stands in when nothing is left.
// pull_head names itself "adb exec-out dd" instead of its full arguments.
TEST_F(AdbBackendTest, FailuresNameTheCallAndTheToolsComplaint) {
    struct Case {
        const char* name;
        // Key and value pairs handed to the fake tool: EXIT and SIGNAL set how it ends, and STDOUT
        // and STDERR set what it prints.
        std::vector<std::pair<std::string, std::string>> inject;
        std::function<Status(AdbBackend&)> call;
        std::string want;
    } cases[] = {
        {"non-zero exit, stderr trimmed",
         {{"EXIT", "1"}, {"STDERR", " \n adb: device offline \r\n"}},
         [](AdbBackend& a) -> Status {
             auto r = a.list_devices();
             if (r.ok()) return {};
             return r.error();
         },
         "adb devices -l failed: adb: device offline"},
        {"killed by a signal",
         {{"SIGNAL", "9"}, {"STDERR", "dying"}},
         [](AdbBackend& a) { return a.mkdir(kSerial, "/sdcard/x"); },
         "adb -s SER1 shell mkdir -p -- '/sdcard/x' && echo 'korvel: done' failed: dying"},
        {"stdout is dropped when stderr speaks, and bad bytes are replaced",
         {{"EXIT", "2"}, {"STDOUT", "noise"}, {"STDERR", "bad \xff byte\n"}},
         [](AdbBackend& a) { return a.delete_entry(kSerial, "/a", false); },
         "adb -s SER1 shell rm -f -- '/a' && echo 'korvel: done' failed: bad \xEF\xBF\xBD byte"},
        {"with stderr silent, the last words on stdout",
         {{"EXIT", "1"}, {"STDOUT", "/a: 0 files\n adb: error: \xff gone \n\n \t\n"}},
         [](AdbBackend& a) { return a.push(kSerial, "/etc/hostname", "/a"); },
         "adb -s SER1 push /etc/hostname /a failed: adb: error: \xEF\xBF\xBD gone"},
        {"copy failures are the tool's",
         {{"EXIT", "1"}, {"STDERR", "adb: error: failed to copy"}},
         [](AdbBackend& a) { return a.push(kSerial, "/etc/hostname", "/sdcard/x"); },
         "adb -s SER1 push /etc/hostname /sdcard/x failed: adb: error: failed to copy"},
        {"partial read failure",
         {{"EXIT", "1"}, {"STDERR", "error: closed\n"}},
         [](AdbBackend& a) { return a.pull_head(kSerial, "/sdcard/x", "/tmp/never", 1); },
         "adb exec-out dd failed: error: closed"},
        {"a partial read killed by a signal",
         {{"SIGNAL", "15"}},
         [](AdbBackend& a) { return a.pull_head(kSerial, "/sdcard/x", "/tmp/never", 1); },
         std::string("adb exec-out dd failed: ") + kToolGone},
        {"the error line wins over the meter around it and the summary after it",
         {{"EXIT", "1"},
          {"STDOUT",
           "[  1%] /sdcard/big.bin\n[ 40%] /sdcard/big.bin\nadb: error: cannot write "
           "'/d/big.bin': No space left on device\n/sdcard/big.bin: 0 files pulled, 0 skipped. "
           "48.7 MB/s (1 bytes in 0.001s)\n"},
          {"STDERR", "[ 40%] /sdcard/big.bin\n"}},
         [](AdbBackend& a) { return a.push(kSerial, "/etc/hostname", "/a"); },
         "adb -s SER1 push /etc/hostname /a failed: adb: error: cannot write '/d/big.bin': No "
         "space left on device"},
        {"a meter and a summary alone mean the phone or the tool went away",
         {{"EXIT", "1"},
          {"STDOUT",
           "[  0%] /sdcard/up.bin\r[  1%] /sdcard/up.bin\r/etc/hostname: 0 files pushed, 0 "
           "skipped. 48.7 MB/s (65536 bytes in 0.001s)\n"}},
         [](AdbBackend& a) { return a.push(kSerial, "/etc/hostname", "/a"); },
         std::string("adb -s SER1 push /etc/hostname /a failed: ") + kToolGone},
        {"a tool killed without a word",
         {{"SIGNAL", "9"}},
         [](AdbBackend& a) { return a.mkdir(kSerial, "/sdcard/x"); },
         std::string("adb -s SER1 shell mkdir -p -- '/sdcard/x' && echo 'korvel: done' failed: ") +
             kToolGone},
        {"every line of standard error, on one line",
         {{"EXIT", "1"}, {"STDERR", "first\n[ 10%] /a\nsecond\n"}},
         [](AdbBackend& a) { return a.mkdir(kSerial, "/sdcard/x"); },
         "adb -s SER1 shell mkdir -p -- '/sdcard/x' && echo 'korvel: done' failed: first; second"},
        {"the error line wins over other words on standard error",
         {{"EXIT", "1"},
          {"STDOUT", "[ 40%] /a\nadb: error: failed to copy '/etc/hostname' to '/a': no space\n"},
          {"STDERR", "adb: warning: the phone is slow\n"}},
         [](AdbBackend& a) { return a.push(kSerial, "/etc/hostname", "/a"); },
         "adb -s SER1 push /etc/hostname /a failed: adb: error: failed to copy '/etc/hostname' to "
         "'/a': no space"},
        {"a shell that ends with status 0 without the done marker failed",
         {{"STDOUT", "mkdir: '/sdcard/x': Read-only file system\r\n"}},
         [](AdbBackend& a) { return a.mkdir(kSerial, "/sdcard/x"); },
         "adb -s SER1 shell mkdir -p -- '/sdcard/x' && echo 'korvel: done' failed: mkdir: "
         "'/sdcard/x': Read-only file system"},
        {"the done marker counts only as the last line",
         {{"STDOUT", "korvel: done\nrm: /a: Device or resource busy\n"}},
         [](AdbBackend& a) { return a.delete_entry(kSerial, "/a", false); },
         "adb -s SER1 shell rm -f -- '/a' && echo 'korvel: done' failed: rm: /a: Device or "
         "resource busy"},
        {"a silent shell with status 0 did nothing",
         {{"STDOUT", ""}},
         [](AdbBackend& a) { return a.delete_entry(kSerial, "/a", true); },
         std::string("adb -s SER1 shell rm -rf -- '/a' && echo 'korvel: done' failed: ") +
             kToolGone},
        {"the marker with a non-zero status is a failure",
         {{"EXIT", "1"}, {"STDOUT", "korvel: done\n"}, {"STDERR", "error: closed\n"}},
         [](AdbBackend& a) { return a.mkdir(kSerial, "/b"); },
         "adb -s SER1 shell mkdir -p -- '/b' && echo 'korvel: done' failed: error: closed"},
    };
    for (const auto& c : cases) {
        // A fresh phone per case keeps each case's injections from reaching the next one.
        FakePhone failing;
        for (const auto& [k, v] : c.inject) failing.inject(k, v);
        AdbBackend a = failing.backend();
        Status s = c.call(a);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error().message(), c.want) << c.name;
        // A single-element chain means the complaint is part of the message itself, not a nested
        // cause.
        EXPECT_EQ(s.error().chain().size(), 1u) << c.name;
    }
    // Both pull_head cases fail before anything is written, so their destination must never
    // appear.
    EXPECT_FALSE(std::filesystem::exists("/tmp/never"));
}

// No injected failures: these are the real complaints of the fake tool and the shell about serials
// and paths that do not exist.
TEST_F(AdbBackendTest, RealFailuresOfTheToolAndThePhone) {
    const std::string no_folder = phone.local("no/such/folder/m");
    const std::string no_local = phone.local("never-written");
    struct Case {
        const char* name;
        std::function<Status(AdbBackend&)> call;
        std::string want;  // the whole message, or its start when it ends in "…"
    } cases[] = {
        {"an unknown serial",
         [](AdbBackend& a) -> Status {
             auto r = a.list_dir("NOPE", "/sdcard");
             // Turns the listing's result into a plain Status so that every case returns the same
             // type.
             return r.ok() ? Status{} : Status(r.error());
         },
         "adb -s NOPE shell ls -lA -- '/sdcard/' failed: adb: device 'NOPE' not found"},
        {"a missing folder",
         [](AdbBackend& a) -> Status {
             auto r = a.list_dir(kSerial, "/sdcard/missing");
             return r.ok() ? Status{} : Status(r.error());
         },
         "adb -s SER1 shell ls -lA -- '/sdcard/missing/' failed: ls: /sdcard/missing/: No such "
         "file or directory"},
        {"pulling a missing phone file",
         [&](AdbBackend& a) { return a.pull(kSerial, "/sdcard/missing.txt", no_local); },
         "adb -s SER1 pull /sdcard/missing.txt " + no_local +
             " failed: adb: error: failed to stat remote object '/sdcard/missing.txt': No such "
             "file or directory"},
        {"pulling into a missing local folder",
         [&](AdbBackend& a) { return a.pull(kSerial, "/sdcard/here.txt", no_folder); },
         "create " + no_folder + ": No such file or directory"},
        {"pushing a missing local file",
         [&](AdbBackend& a) { return a.push(kSerial, no_local, "/sdcard/x"); },
         "adb -s SER1 push " + no_local + " /sdcard/x failed: adb: error: cannot stat '" +
             no_local + "': No such file or directory"},
        {"pushing into a missing phone folder",
         [&](AdbBackend& a) {
             // A real local file is written first so the push reaches the phone and fails there.
             // The phone's wording for the missing folder is not pinned, so only the prefix is
             // compared (note the "…").
             write(no_local + ".up", "u");
             return a.push(kSerial, no_local + ".up", "/sdcard/none/x");
         },
         "adb -s SER1 push " + no_local + ".up /sdcard/none/x failed: …"},
        {"pulling from an unknown serial",
         [&](AdbBackend& a) { return a.pull("NOPE", "/sdcard/here.txt", no_local); },
         "adb -s NOPE pull /sdcard/here.txt " + no_local + " failed: adb: device 'NOPE' not found"},
        {"a partial read of a missing phone file",
         [&](AdbBackend& a) { return a.pull_head(kSerial, "/sdcard/missing.txt", no_local, 1); },
         "adb exec-out dd failed: dd: failed to open '/sdcard/missing.txt': No such file or "
         "directory"},
    };
    // here.txt exists so that the cases pulling it fail only for the reason they name (missing
    // local folder, unknown serial), not because the phone file is missing.
    phone.write("/sdcard/here.txt", "here");
    for (const auto& c : cases) {
        Status s = c.call(adb);
        ASSERT_FALSE(s.ok()) << c.name;
        // "…" is three bytes in UTF-8, hence size() - 3 to strip it before the prefix comparison.
        if (c.want.ends_with("…"))
            EXPECT_TRUE(s.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
                << c.name << ": " << s.error().message();
        else
            EXPECT_EQ(s.error().message(), c.want) << c.name;
        // No case may create no_local, not even the pulls that write to it, because a failed pull
        // must not leave a destination behind.
        EXPECT_FALSE(std::filesystem::exists(no_local)) << c.name;
    }
}

// The message must name the user's own paths and kToolGone. It must show neither the hidden
// temporary name (".korvel-") nor progress meter text (no "%"), and an interrupted download must
// leave no local file.
TEST_F(AdbBackendTest, APhoneUnpluggedMidCopyIsToldWithTheUsersPaths) {
    const std::string big = bytes(1 << 20);
    struct Case {
        const char* name;
        std::function<Status(AdbBackend&, FakePhone&)> copy;
        std::vector<std::string> named;  // paths the message names
    } cases[] = {
        {"a download",
         [](AdbBackend& a, FakePhone& p) {
             return a.pull(kSerial, "/sdcard/big.bin", p.local("big.bin"));
         },
         {"/sdcard/big.bin", "local/big.bin"}},
        {"an upload",
         [&](AdbBackend& a, FakePhone& p) {
             write(p.local("up.bin"), big);
             return a.push(kSerial, p.local("up.bin"), "/sdcard/up.bin");
         },
         {"/sdcard/up.bin", "local/up.bin"}},
    };
    for (const Case& c : cases) {
        FakePhone unplugged;
        unplugged.write("/sdcard/big.bin", big);
        // Holds the copy open, so unplug happens while the transfer is in progress rather than
        // before or after it.
        unplugged.stall_copies();
        AdbBackend a = unplugged.backend();
        Status copied;
        // The copy runs on its own thread because it blocks until the phone goes away; copied is
        // read only after join.
        std::thread copying([&] { copied = c.copy(a, unplugged); });
        EXPECT_TRUE(unplugged.unplug()) << c.name;
        copying.join();
        ASSERT_FALSE(copied.ok()) << c.name;
        const std::string& told = copied.error().message();
        for (const auto& path : c.named)
            EXPECT_NE(told.find(path), std::string::npos) << c.name << ": " << told;
        EXPECT_NE(told.find(kToolGone), std::string::npos) << c.name << ": " << told;
        EXPECT_EQ(told.find(".korvel-"), std::string::npos) << c.name << ": " << told;
        EXPECT_EQ(told.find('%'), std::string::npos) << c.name << ": " << told;
        EXPECT_FALSE(std::filesystem::exists(unplugged.local("big.bin"))) << c.name;
    }
}

// The pull's destination argument is a temporary name starting ".out.bin.korvel-" in the same
// folder. After success only out.bin remains, so the temporary file is renamed into place and no
// stray copy is left.
TEST_F(AdbBackendTest, APullGoesThroughATemporaryFileBesideTheDestination) {
    phone.write("/sdcard/a.txt", "phone copy");
    std::string local = phone.local("out.bin");
    ASSERT_TRUE(adb.pull(kSerial, "/sdcard/a.txt", local).ok());
    EXPECT_EQ(read(local), "phone copy");
    std::vector<Argv> calls = phone.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 5u);
    EXPECT_EQ(Argv(calls[0].begin(), calls[0].begin() + 4),
              (Argv{"-s", "SER1", "pull", "/sdcard/a.txt"}));
    EXPECT_TRUE(calls[0][4].starts_with(phone.local(".out.bin.korvel-"))) << calls[0][4];
    EXPECT_EQ(files_in(phone.local("")), std::vector<std::string>{"out.bin"});
}

// A pull over a file keeps that file's permissions, but never a setuid or
// setgid bit: those would make the phone's bytes a program that runs as the
// file's owner.
TEST_F(AdbBackendTest, APullOverAFileKeepsItsPermissionsButNoSetuidBit) {
    // The expected mode drops only the special bits. 04755 becomes 0755 (setuid), 02750 becomes
    // 0750 (setgid), and 0640, with neither, stays 0640.
    struct Case {
        mode_t before;
        mode_t after;
    } cases[] = {{04755, 0755}, {02750, 0750}, {0640, 0640}};
    phone.write("/sdcard/a.sh", "echo phone");
    for (const Case& c : cases) {
        std::string local = phone.local("a.sh");
        write(local, "echo mine");
        ASSERT_EQ(::chmod(local.c_str(), c.before), 0);
        ASSERT_TRUE(adb.pull(kSerial, "/sdcard/a.sh", local).ok()) << std::oct << c.before;
        EXPECT_EQ(read(local), "echo phone");
        struct stat st {};
        ASSERT_EQ(::stat(local.c_str(), &st), 0);
        // 07777 keeps the permission and special bits and drops the file type bits from st_mode.
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    }
}

// A failed pull must leave the destination as it was. An absent file stays absent, an earlier copy
// keeps its bytes, and files_in shows that no temporary file is left beside it.
TEST_F(AdbBackendTest, AFailedPullLeavesTheDestinationAsItWas) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the destination's content; none: absent
        std::map<std::string, std::string> inject;
    } cases[] = {
        {"the phone goes away mid-copy, no earlier file",
         std::nullopt,
         {{"PULL_BREAKS_AFTER", "4"}}},
        {"the phone goes away mid-copy over an earlier copy",
         "the user's earlier copy",
         {{"PULL_BREAKS_AFTER", "4"}}},
        {"the tool fails before writing",
         "the user's earlier copy",
         {{"EXIT", "1"}, {"STDERR", "adb: error: failed to copy"}}},
        {"the tool itself killed mid-copy, no earlier file",
         std::nullopt,
         {{"PULL_KILLED_AFTER", "4"}}},
        {"the tool itself killed mid-copy over an earlier copy",
         "the user's earlier copy",
         {{"PULL_KILLED_AFTER", "4"}}},
    };
    for (const Case& c : cases) {
        FakePhone failing;
        failing.write("/sdcard/big.bin", std::string(1000, 'n'));
        for (const auto& [k, v] : c.inject) failing.inject(k, v);
        std::string local = failing.local("big.bin");
        if (c.before) write(local, *c.before);
        AdbBackend a = failing.backend();
        Status s = a.pull(kSerial, "/sdcard/big.bin", local);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_TRUE(s.error().message().starts_with("adb -s SER1 pull /sdcard/big.bin ")) << c.name;
        // read_file returns an optional, so an absent destination compares unequal to an empty
        // one.
        EXPECT_EQ(read_file(local), c.before) << c.name;
        EXPECT_EQ(files_in(failing.local("")),
                  c.before ? std::vector<std::string>{"big.bin"} : std::vector<std::string>{})
            << c.name;
    }
}

// The destination's folder does not exist. The top message names the local file, and the operating
// system's reason comes last in the chain.
TEST_F(AdbBackendTest, PullHeadNamesTheLocalFileWhenWritingFails) {
    phone.write("/sdcard/v.mp4", "video");
    std::string local = phone.local("no/such/folder/v.mp4");
    auto r = adb.pull_head(kSerial, "/sdcard/v.mp4", local, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "writing partial file to " + local);
    EXPECT_TRUE(r.error().chain().back().ends_with("No such file or directory")) << r.error().alt();
}

// Bad local paths and NUL bytes must fail before any process starts. "\xff" is never valid UTF-8,
// and "\xc3" starts a two-byte sequence that never gets its second byte.
TEST_F(AdbBackendTest, RefusesBadLocalPathsAndNulBeforeStartingAnything) {
    struct Case {
        const char* name;
        std::function<Status(AdbBackend&)> call;
        std::vector<std::string> want_chain;
    } cases[] = {
        {"pull to a path that is not UTF-8",
         [](AdbBackend& a) { return a.pull(kSerial, "/sdcard/a", "/tmp/bad\xff"); },
         {"destination path is not valid UTF-8"}},
        {"push from a path that is not UTF-8",
         [](AdbBackend& a) { return a.push(kSerial, "/tmp/bad\xc3", "/sdcard/a"); },
         {"source path is not valid UTF-8"}},
        {"a NUL in a phone path",
         [](AdbBackend& a) {
             // The explicit length of 11 ("/sdcard/a" is 9, plus the NUL, plus "b") keeps the NUL
             // inside the string; a plain C string would stop at it.
             return a.delete_entry(kSerial, std::string("/sdcard/a\0b", 11), true);
         },
         {"failed to launch adb (" + korvel_testing::fake_adb_path() + ")",
          "argument contains a NUL byte"}},
        {"a NUL in a partial read's path",
         [](AdbBackend& a) {
             // A length of 10: "/sdcard/" is 8, plus the NUL and "x".
             return a.pull_head(kSerial, std::string("/sdcard/\0x", 10), "/tmp/never", 1);
         },
         {"failed to launch adb (" + korvel_testing::fake_adb_path() + ")",
          "argument contains a NUL byte"}},
    };
    for (const auto& c : cases) {
        phone.clear_calls();
        Status s = c.call(adb);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error().chain(), c.want_chain) << c.name;
        EXPECT_TRUE(phone.calls().empty()) << c.name;
    }
}

// Every one of the nine operations, including those with purely local checks, must report the same
// launch failure, with the operating system's reason as the second and last link of the chain.
TEST(AdbBackendLaunch, AMissingToolFailsEveryOperationWithTheLaunchContext) {
    // A path that names nothing, and a bare name that is not on the search
    // path (what discovery gives when it finds no tool).
    for (const std::string tool : {"/nonexistent/platform-tools/adb", "korvel-no-such-adb"}) {
        // Tags each failure with the tool path being tried, since both loop rounds run the same
        // assertions.
        SCOPED_TRACE(tool);
        AdbBackend adb(tool);
        const std::string want = "failed to launch adb (" + tool + ")";
        std::vector<Error> errors;
        // Generic so that it accepts both Status and the value-carrying results; a failed ASSERT
        // here returns only from the lambda.
        auto collect = [&](const auto& r) {
            ASSERT_FALSE(r.ok());
            errors.push_back(r.error());
        };
        collect(adb.list_devices());
        collect(adb.list_dir(kSerial, "/sdcard"));
        collect(adb.pull(kSerial, "/sdcard/a", "/tmp/never"));
        collect(adb.push(kSerial, "/tmp/never", "/sdcard/a"));
        collect(adb.delete_entry(kSerial, "/sdcard/a", false));
        collect(adb.mkdir(kSerial, "/sdcard/a"));
        collect(adb.rename(kSerial, "/sdcard/a", "/sdcard/b"));
        collect(adb.find(kSerial, "/sdcard", "a"));
        collect(adb.pull_head(kSerial, "/sdcard/a", "/tmp/never", 1));
        // Nine calls above, so exactly nine errors; a missing one means an operation returned
        // success without a tool.
        ASSERT_EQ(errors.size(), 9u);
        for (const auto& e : errors) {
            EXPECT_EQ(e.message(), want);
            ASSERT_EQ(e.chain().size(), 2u);
            EXPECT_NE(e.chain()[1].find("No such file or directory"), std::string::npos) << e.alt();
        }
    }
}

// 100,000 listing lines and 100,000 bytes of stderr are far beyond a pipe's buffer, so both
// streams must be drained fully or the tool would block. Every line must become an entry.
TEST_F(AdbBackendTest, LargeOutputIsReadWhole) {
    const std::string line = "-rw-rw---- 1 u0_a1 media_rw 5 2024-01-15 10:30 file\n";
    phone.inject("STDOUT", line);
    phone.inject("STDOUT_REPEAT", "100000");
    phone.inject("STDERR", std::string(100000, 'e'));  // one variable holds at most 128 KiB
    auto listed = adb.list_dir(kSerial, "/sdcard");
    // The message is cut to 200 characters so that a failure does not print the whole stderr.
    ASSERT_TRUE(listed.ok()) << listed.error().message().substr(0, 200);
    EXPECT_EQ(listed->size(), 100000u);
}

// Eight threads run three rounds each of a listing and a mkdir, so all 8 × 3 × 2 = 48 calls must
// succeed and 48 processes must start. names_of sorts, and "a" and "b" sort before "t0" to "t7",
// so they stay first however many folders exist.
TEST_F(AdbBackendTest, ManyThreadsShareOneBackend) {
    phone.write("/sdcard/a", "");
    phone.write("/sdcard/b", "");
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                auto listed = adb.list_dir(kSerial, "/sdcard");
                // Other threads add folders meanwhile; a and b are always there.
                if (listed.ok() && listed->size() >= 2 && names_of(*listed)[0] == "a" &&
                    names_of(*listed)[1] == "b")
                    ++good;
                if (adb.mkdir(kSerial, "/sdcard/t" + std::to_string(t)).ok()) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 8 * 3 * 2);
    EXPECT_EQ(phone.calls().size(), 48u);
}

// Order checked here: ADB (an existing file, or a symlink to one, is returned as given), then
// ANDROID_HOME, then ANDROID_SDK_ROOT, each plus platform-tools/adb. Then HOME's
// Library/Android/sdk, then HOME's Android/Sdk, else the bare name "adb".
TEST(AdbDiscovery, TriesTheCandidatesInOrder) {
    TempFolder t;
    auto tool = [&](const std::string& rel) {
        std::string path = t / rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write(path, "#!/bin/sh\n");  // no execute permission: it is not tested
        return path;
    };
    const std::string adb_var = tool("custom/my-adb");
    const std::string home_sdk = tool("homeA/Android/Sdk/platform-tools/adb");
    const std::string android_home = tool("sdkA/platform-tools/adb");
    const std::string sdk_root = tool("sdkB/platform-tools/adb");
    const std::string home_mac = tool("homeB/Library/Android/sdk/platform-tools/adb");
    const std::string home_both = tool("homeC/Library/Android/sdk/platform-tools/adb");
    // homeC holds both SDK layouts, so the test can show that the Library one wins.
    tool("homeC/Android/Sdk/platform-tools/adb");
    // A folder named adb, to show that a folder is never taken as the tool.
    std::filesystem::create_directories(t / "folder/adb");
    // Here platform-tools/adb is a folder, so ANDROID_HOME pointing at sdkDir yields no tool and
    // discovery falls through.
    std::filesystem::create_directories(t / "sdkDir/platform-tools/adb");
    std::filesystem::create_symlink(adb_var, t / "link-to-adb");
    std::filesystem::create_symlink(t / "gone", t / "dangling");

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string want;
    } cases[] = {
        {"ADB first", {{"ADB", adb_var}, {"ANDROID_HOME", t / "sdkA"}}, adb_var},
        {"ADB through a symlink", {{"ADB", t / "link-to-adb"}}, t / "link-to-adb"},
        {"a missing ADB falls through",
         {{"ADB", t / "none"}, {"ANDROID_HOME", t / "sdkA"}},
         android_home},
        {"a folder is not the tool",
         {{"ADB", t / "folder/adb"}, {"ANDROID_SDK_ROOT", t / "sdkB"}},
         sdk_root},
        {"a dangling symlink is not the tool", {{"ADB", t / "dangling"}}, "adb"},
        {"ANDROID_HOME before ANDROID_SDK_ROOT",
         {{"ANDROID_HOME", t / "sdkA"}, {"ANDROID_SDK_ROOT", t / "sdkB"}},
         android_home},
        {"a trailing slash adds no second one",
         {{"ANDROID_HOME", t / "sdkA/"}},
         t / "sdkA/platform-tools/adb"},
        {"ANDROID_SDK_ROOT when ANDROID_HOME has none",
         {{"ANDROID_HOME", t / "sdkDir"}, {"ANDROID_SDK_ROOT", t / "sdkB"}, {"HOME", t / "homeB"}},
         sdk_root},
        {"the SDK variables before HOME",
         {{"ANDROID_SDK_ROOT", t / "sdkB"}, {"HOME", t / "homeB"}},
         sdk_root},
        {"HOME's Library SDK", {{"HOME", t / "homeB"}}, home_mac},
        {"HOME's Library SDK before Android Studio's Linux SDK",
         {{"HOME", t / "homeC"}},
         home_both},
        {"Android Studio's Linux SDK", {{"HOME", t / "homeA"}}, home_sdk},
        {"nothing found: the search path's adb", {{"HOME", t / "empty"}}, "adb"},
        {"no variables at all", {}, "adb"},
        {"empty variables name no folder",
         {{"ANDROID_HOME", ""}, {"HOME", ""}, {"ADB", ""}},
         "adb"},
    };
    for (const auto& c : cases) {
        // The variables come from the case's map, so "no variables at all" gets the bare "adb" and
        // the test runs the same on any machine.
        MapEnvironment env(c.env);
        EXPECT_EQ(AdbBackend::discover_tool(env), c.want) << c.name;
    }
}

// Discovery through the ADB variable must yield a working backend on the fake tool's runner. The
// listing has no model field, so the name comes from the product ("sdk_phone" becomes "sdk
// phone").
TEST(AdbDiscovery, TheAdbVariableSelectsTheFakeTool) {
    FakePhone phone;
    phone.set_devices("List of devices attached\nemulator-5554 device product:sdk_phone\n");
    MapEnvironment env({{"ADB", korvel_testing::fake_adb_path()}});
    AdbBackend adb = AdbBackend::discover(env, phone.runner());
    EXPECT_EQ(adb.tool(), korvel_testing::fake_adb_path());
    auto devices = adb.list_devices();
    ASSERT_TRUE(devices.ok()) << devices.error().alt();
    EXPECT_EQ(*devices, (std::vector<DeviceInfo>{{"emulator-5554", "sdk phone"}}));
}

// A rename onto any existing name fails with a single message naming the taken entry's last part,
// even when the target has a trailing slash or is a dangling link. Nothing on the phone may
// change.
TEST_F(AdbBackendTest, RenameRefusesANameThatIsTaken) {
    auto two_folders = [this] {
        phone.write("/sdcard/A/a.txt", "a");
        phone.write("/sdcard/B/b.txt", "b");
    };
    auto two_files = [this] {
        phone.write("/sdcard/a.txt", "a");
        phone.write("/sdcard/b.txt", "b");
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string from, to, taken;
    } cases[] = {
        {"a folder onto a folder", two_folders, "/sdcard/A", "/sdcard/B", "B"},
        {"a folder onto a folder named with a slash", two_folders, "/sdcard/A", "/sdcard/B/", "B"},
        {"a file onto a file", two_files, "/sdcard/a.txt", "/sdcard/b.txt", "b.txt"},
        {"a file onto a dangling link",
         [this] {
             phone.write("/sdcard/a.txt", "a");
             std::filesystem::create_symlink("/nowhere", phone.host("/sdcard/b.txt"));
         },
         "/sdcard/a.txt", "/sdcard/b.txt", "b.txt"},
    };
    for (const auto& c : cases) {
        // /sdcard is emptied and remade per case, so one case's files cannot make another's target
        // seem taken.
        std::filesystem::remove_all(phone.host("/sdcard"));
        phone.make_dir("/sdcard");
        c.arrange();
        auto before = phone.names("/sdcard");
        Status s = adb.rename(kSerial, c.from, c.to);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(
            s.error().chain(),
            std::vector<std::string>{"“" + c.taken + "” already exists in the destination folder"})
            << c.name;
        EXPECT_EQ(phone.names("/sdcard"), before) << c.name;
        if (phone.exists("/sdcard/B")) {
            EXPECT_EQ(phone.names("/sdcard/B"), std::vector<std::string>{"b.txt"}) << c.name;
        }
        if (phone.exists("/sdcard/a.txt")) {
            EXPECT_EQ(read(phone.host("/sdcard/a.txt")), "a") << c.name;
        }
    }
}

// On storage that ignores case, "a.txt" and "A.txt" name one entry; a hard
// link stands in for that here.
TEST_F(AdbBackendTest, RenameOntoTheSameEntryIsNotRefused) {
    phone.write("/sdcard/a.txt", "a");
    // A hard link makes "A.txt" the same entry as "a.txt", which is why this rename must go
    // through rather than count as onto a taken name.
    ASSERT_EQ(::link(phone.host("/sdcard/a.txt").c_str(), phone.host("/sdcard/A.txt").c_str()), 0);
    Status s = adb.rename(kSerial, "/sdcard/a.txt", "/sdcard/A.txt");
    EXPECT_TRUE(s.ok()) << s.error().alt();
    EXPECT_EQ(read(phone.host("/sdcard/A.txt")), "a");
}

TEST_F(AdbBackendTest, ListsAndCopiesALinkWithArrowsInItsNameAndTarget) {
    phone.make_dir("/sdcard/l");
    // Both the name and the link target contain " -> ", so the listing line holds three arrows.
    // The name must still come back whole as "a -> b".
    std::filesystem::create_symlink("x -> y", phone.host("/sdcard/l/a -> b"));
    auto listed = adb.list_dir(kSerial, "/sdcard/l");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "a -> b");
    EXPECT_EQ((*listed)[0].path, "/sdcard/l/a -> b");
    EXPECT_EQ((*listed)[0].kind, EntryKind::Symlink);
}

// The two kinds of phone shell: protocol v2 (Android 7 on), where an upload
// is one shell that reads the bytes, and a legacy one, with no exit status
// and its errors in its output, where it is the tool's push and a shell.
enum class Shell { V2, Legacy };
// Tests that loop over this array run every case once per shell kind.
const Shell kShells[] = {Shell::V2, Shell::Legacy};

// Used in SCOPED_TRACE so a failure says which shell kind it came from.
static std::string shell_name(Shell shell) {
    return shell == Shell::V2 ? "v2 shell" : "legacy shell";
}

// One device with no model or product field.
const char* const kOneDevice =
    "List of devices attached\nSER1                   device usb:1-2 transport_id:4\n\n";

// A phone of that shell kind with one device listed.
static void set_up(FakePhone& phone, Shell shell) {
    phone.set_devices(kOneDevice);
    // Legacy phones get their own shell behaviour from the fake; V2 keeps the default.
    if (shell == Shell::Legacy) phone.legacy_shell();
}

// The phone's side of a push killed by its process id mid-copy: the phone
// never shows the partial copy under the real name, an earlier copy stays
// whole, and the hidden partial one goes at once when the phone still
// answers; else it stays hidden, and a listing removes it once nothing has
// touched it for the grace period.
TEST(AdbPushCut, NeverShowsAPartialUploadOrLosesTheEarlierCopy) {
    // Each of the four cases runs on both shells, eight runs in all. A case decides whether an
    // earlier copy exists and whether the device listing still shows the phone when the upload's
    // process is killed.
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the phone's copy; none: a new file
        bool phone_answers_after;
    } cases[] = {
        {"a new file, the phone still answers", std::nullopt, true},
        {"a new file, the phone gone", std::nullopt, false},
        {"over an earlier copy, the phone still answers", "the earlier copy", true},
        {"over an earlier copy, the phone gone", "the earlier copy", false},
    };
    for (Shell shell : kShells)
        for (const Case& c : cases) {
            SCOPED_TRACE(shell_name(shell) + ", " + c.name);
            FakePhone phone;
            set_up(phone, shell);
            if (c.before) phone.write("/sdcard/v.mp4", *c.before);
            std::string local = phone.local("v.mp4");
            write(local, bytes(100000));
            std::string pid_file = phone.local("phone.pid");
            // The legacy way's push stalls after 20,000 bytes; one shell's
            // input after its first piece of 65,536.
            const size_t stalled_at = shell == Shell::Legacy ? 20000 : 65536;
            if (shell == Shell::Legacy) phone.inject("PUSH_STALLS_AFTER", "20000");
            // The fake writes the phone-side process id to this file, so the test can kill that
            // process directly.
            phone.inject("PHONE_PID", pid_file);
            AdbBackend adb = phone.backend();

            Status pushed;
            std::thread pushing([&] { pushed = adb.push(kSerial, local, "/sdcard/v.mp4"); });
            // The pid file appears only once the phone side is running; reading it earlier would
            // find nothing.
            while (!std::filesystem::exists(pid_file))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pid_t phone_side = std::stoi(read(pid_file));
            // Polls every 10 ms, up to 6,000 times (60 seconds), until there is exactly one hidden
            // upload with at least stalled_at bytes.
            for (int i = 0; i < 6000; ++i) {  // at most 60 s
                auto hidden = phone.hidden_uploads("/sdcard");
                if (hidden.size() == 1 &&
                    read(phone.host("/sdcard/" + hidden[0])).size() >= stalled_at)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // While the copy is in progress the real name must still hold its earlier content, or
            // be absent for a new file.
            EXPECT_EQ(read_file(phone.host("/sdcard/v.mp4")), c.before);
            // An empty device listing stands for a phone that no longer answers, so the backend
            // cannot remove its hidden copy at once.
            if (!c.phone_answers_after) phone.set_devices("List of devices attached\n\n");
            ASSERT_EQ(::kill(phone_side, SIGKILL), 0);
            pushing.join();

            ASSERT_FALSE(pushed.ok());
            EXPECT_NE(pushed.error().message().find("push " + local + " /sdcard/v.mp4 failed"),
                      std::string::npos)
                << pushed.error().message();
            EXPECT_EQ(read_file(phone.host("/sdcard/v.mp4")), c.before);
            auto leftover = phone.hidden_uploads("/sdcard");
            // When the phone still answers, the hidden copy goes at once; when it is gone, exactly
            // one stays behind.
            EXPECT_EQ(leftover.size(), c.phone_answers_after ? 0u : 1u);

            phone.set_devices(kOneDevice);
            const auto want =
                c.before ? std::vector<std::string>{"v.mp4"} : std::vector<std::string>{};
            // The device is back. The listing must not show the leftover, and since it is fresh it
            // must not remove it yet.
            auto listed = adb.list_dir(kSerial, "/sdcard");
            ASSERT_TRUE(listed.ok());
            EXPECT_EQ(names_of(*listed), want);
            EXPECT_EQ(phone.hidden_uploads("/sdcard"), leftover) << "too fresh to be removed";
            // Aged by two hours, the leftover is now past the grace period, so the next listing
            // removes it.
            for (const auto& name : leftover)
                set_mtime(phone.host("/sdcard/" + name), ::time(nullptr) - 2 * 3600);
            listed = adb.list_dir(kSerial, "/sdcard");
            ASSERT_TRUE(listed.ok());
            EXPECT_EQ(names_of(*listed), want);
            // Checks the phone's own folder, not the listing, to prove the leftover is really
            // gone.
            EXPECT_EQ(phone.names("/sdcard"), want);
        }
}

// Another process listing the folder mid-push (a second window, or the
// agent) neither lists nor removes the push's hidden copy, and two pushes of
// one name at once never share one.
TEST(AdbPushBesideOthers, ListingsMidPushKeepEveryPushsHiddenCopy) {
    for (Shell shell : kShells) {
        SCOPED_TRACE(shell_name(shell));
        FakePhone phone;
        set_up(phone, shell);
        phone.write("/sdcard/other.txt", "o");
        const std::string first = bytes(200000), second = std::string(150000, 's');
        write(phone.local("1"), first);
        write(phone.local("2"), second);
        // Holds both copies open so that the listings below run while both uploads are in
        // progress.
        phone.pause_copies();
        AdbBackend adb = phone.backend();
        // A second backend over the same phone plays the other process; it shares no state with
        // adb except the phone.
        AdbBackend other_process = phone.backend();

        Status one, two;
        std::thread pushing_one(
            [&] { one = adb.push(kSerial, phone.local("1"), "/sdcard/v.bin"); });
        std::thread pushing_two(
            [&] { two = other_process.push(kSerial, phone.local("2"), "/sdcard/v.bin"); });
        EXPECT_TRUE(phone.paused());
        // Both pushes under way (at most 60 s), each with a hidden file.
        for (int i = 0; i < 6000 && phone.hidden_uploads("/sdcard").size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto hidden = phone.hidden_uploads("/sdcard");
        EXPECT_EQ(hidden.size(), 2u) << "two pushes of one name share a hidden file";
        // Both backends list mid-push. Neither may show the two hidden copies or remove them,
        // though they are not its own.
        for (AdbBackend* lister : {&adb, &other_process}) {
            auto listed = lister->list_dir(kSerial, "/sdcard");
            EXPECT_TRUE(listed.ok());
            if (listed.ok()) {
                EXPECT_EQ(names_of(*listed), std::vector<std::string>{"other.txt"});
            }
            EXPECT_EQ(phone.hidden_uploads("/sdcard"), hidden);
        }
        phone.resume();
        pushing_one.join();
        pushing_two.join();
        ASSERT_TRUE(one.ok()) << one.error().alt();
        ASSERT_TRUE(two.ok()) << two.error().alt();
        std::string landed = read(phone.host("/sdcard/v.bin"));
        // One push wins, but the file must hold one whole upload, never a mix of the two.
        EXPECT_TRUE(landed == first || landed == second) << landed.size();
        EXPECT_EQ(phone.names("/sdcard"), (std::vector<std::string>{"other.txt", "v.bin"}));
    }
}

// On a v2 shell an upload is one process, the bytes on its standard input;
// a legacy shell cannot end its standard input, so there the tool pushes
// and a second shell checks and moves. Either way the copy goes to a hidden
// name of its own first, and whether the shell speaks v2 is asked once.
TEST(AdbPushProcesses, OneShellOnV2AndThePushThenAShellOnALegacyShell) {
    // A hidden upload name is ".korvel-upload-", 16 lowercase hex digits, "-", then the
    // destination's name, in the destination's folder.
    const std::regex hidden_name(R"(/sdcard/\.korvel-upload-([0-9a-f]{16})-in\.bin)");
    for (Shell shell : kShells) {
        SCOPED_TRACE(shell_name(shell));
        FakePhone phone;
        set_up(phone, shell);
        const std::string local = phone.local("in.bin");
        write(local, "data");
        AdbBackend adb = phone.backend();
        std::vector<std::string> temps;
        // Two rounds on one backend: only round 0 asks for "features", so the shell kind is
        // remembered between pushes.
        for (int round = 0; round < 2; ++round) {
            phone.clear_calls();
            ASSERT_TRUE(adb.push(kSerial, local, "/sdcard/in.bin").ok());
            auto calls = phone.calls();
            std::smatch m;
            // The hidden name appears in the last argument of the last call, on both shells.
            const std::string& last = calls.back().back();
            ASSERT_TRUE(std::regex_search(last, m, hidden_name)) << last;
            const std::string temp = m[0];
            temps.push_back(temp);
            std::vector<Argv> want;
            if (round == 0) want.push_back({"-s", "SER1", "features"});
            if (shell == Shell::V2) {
                // 4 is the size of "data"; the command gets the byte count the copy must reach.
                want.push_back(
                    {"-s", "SER1", "shell", stream_push_command(temp, "/sdcard/in.bin", 4)});
            } else {
                want.push_back({"-s", "SER1", "push", local, temp});
                want.push_back(
                    {"-s", "SER1", "shell", finish_push_command(temp, "/sdcard/in.bin", 4)});
            }
            EXPECT_EQ(calls, want);
            EXPECT_EQ(read(phone.host("/sdcard/in.bin")), "data");
            EXPECT_EQ(phone.names("/sdcard"), std::vector<std::string>{"in.bin"});
        }
        // Each push picks a new hidden name, so two pushes of one file never share one.
        EXPECT_NE(temps[0], temps[1]);
    }
}

TEST(AdbPushOutcomes, OnEveryShell) {
    // 85 CJK characters: 255 bytes, the longest name the phone takes.
    std::string longest;
    for (int i = 0; i < 85; ++i) longest += "\xE5\x86\x99";
    // Each case sets up the phone, then pushes "new copy" to remote. error is the text the failure
    // message must contain.
    struct Case {
        const char* name;
        std::function<void(FakePhone&)> arrange;
        std::string remote;
        std::string error;  // empty: the push succeeds
        // On a v2 shell the copy's own count of what it wrote is the size
        // check: the push succeeds there whatever `error` says.
        bool counted_on_v2 = false;
    } cases[] = {
        {"over an earlier copy", [](FakePhone& p) { p.write("/sdcard/a.txt", "old copy"); },
         "/sdcard/a.txt", ""},
        {"a name of 255 bytes", [](FakePhone&) {}, "/sdcard/" + longest, ""},
        {"a phone without stat checks the size with wc", [](FakePhone& p) { p.take_away("stat"); },
         "/sdcard/a.txt", ""},
        {"a phone without stat or wc says so, where the copy was not counted",
         [](FakePhone& p) { p.take_away("stat wc"); }, "/sdcard/a.txt",
         "the phone has neither stat nor wc to check the size of the copy", true},
        {"a copy that arrives short",
         [](FakePhone& p) {
             p.write("/sdcard/a.txt", "old copy");
             p.inject("COPY_SHORT", "3");
         },
         "/sdcard/a.txt", "the copy on the phone is incomplete"},
        {"onto a folder", [](FakePhone& p) { p.make_dir("/sdcard/a.txt"); }, "/sdcard/a.txt",
         "a folder has that name"},
        {"into a file's name as a folder", [](FakePhone& p) { p.write("/sdcard/f", "f"); },
         "/sdcard/f/a.txt", "Not a directory"},
    };
    // Every case runs once per shell kind, on a fresh phone each time.
    for (Shell shell : kShells)
        for (const Case& c : cases) {
            SCOPED_TRACE(shell_name(shell) + ", " + c.name);
            FakePhone phone;
            set_up(phone, shell);
            c.arrange(phone);
            const auto before = phone.names("/sdcard");
            const std::string local = phone.local("a.txt");
            write(local, "new copy");
            AdbBackend adb = phone.backend();
            Status s = adb.push(kSerial, local, c.remote);
            // counted_on_v2 turns an expected failure into a success on V2 only, because there the
            // copy counts its own bytes.
            if (c.error.empty() || (c.counted_on_v2 && shell == Shell::V2)) {
                ASSERT_TRUE(s.ok()) << s.error().alt();
                EXPECT_EQ(read(phone.host(c.remote)), "new copy");
                continue;
            }
            ASSERT_FALSE(s.ok());
            const std::string& told = s.error().message();
            // The message names the user's local path and the requested phone path, never the
            // hidden name.
            EXPECT_TRUE(
                told.starts_with("adb -s SER1 push " + local + " " + c.remote + " failed: "))
                << told;
            EXPECT_NE(told.find(c.error), std::string::npos) << told;
            EXPECT_EQ(told.find(".korvel-"), std::string::npos) << told;
            // A failed push leaves the folder's names as they were: no hidden copy stays and
            // nothing new appears.
            EXPECT_EQ(phone.names("/sdcard"), before);
            // In "onto a folder" a.txt is a folder and is skipped. Elsewhere an existing a.txt
            // must still hold the earlier copy.
            if (phone.exists("/sdcard/a.txt") &&
                !std::filesystem::is_directory(phone.host("/sdcard/a.txt"))) {
                EXPECT_EQ(read(phone.host("/sdcard/a.txt")), "old copy");
            }
        }
}

// Before Android 7 the phone's shell ends with status 0 whatever happened:
// a change the phone refused is a failure on every shell, in its words.
TEST(AdbChanges, ARefusedChangeFailsOnEveryShell) {
    struct Case {
        const char* name;
        std::function<Status(AdbBackend&)> call;
        std::string words;
    } cases[] = {
        {"a folder under a file", [](AdbBackend& a) { return a.mkdir(kSerial, "/sdcard/f/x"); },
         "mkdir: '/sdcard/f/x': Not a directory"},
        {"a folder's delete under a file",
         [](AdbBackend& a) { return a.delete_entry(kSerial, "/sdcard/f/x", true); },
         "rm: /sdcard/f/x: Not a directory"},
        {"a file's delete under a file",
         [](AdbBackend& a) { return a.delete_entry(kSerial, "/sdcard/f/x", false); },
         "rm: /sdcard/f/x: Not a directory"},
        {"a move into a missing folder",
         [](AdbBackend& a) { return a.rename(kSerial, "/sdcard/f", "/sdcard/none/f"); }, "mv: "},
    };
    for (Shell shell : kShells)
        for (const Case& c : cases) {
            SCOPED_TRACE(shell_name(shell) + ", " + c.name);
            FakePhone phone;
            set_up(phone, shell);
            // /sdcard/f is a file, so every path under it is refused with "Not a directory".
            phone.write("/sdcard/f", "f");
            AdbBackend adb = phone.backend();
            Status s = c.call(adb);
            ASSERT_FALSE(s.ok());
            // The phone's own words must follow " failed: "; for the move only "mv: " is checked,
            // as the wording after it is not pinned.
            EXPECT_NE(s.error().message().find(" failed: " + c.words), std::string::npos)
                << s.error().message();
            // A refused change must leave the folder and the file f exactly as they were.
            EXPECT_EQ(phone.names("/sdcard"), std::vector<std::string>{"f"});
            EXPECT_EQ(read(phone.host("/sdcard/f")), "f");
        }
}

// Hidden and removed once old: names that are ".korvel-upload-" plus something, with or without
// the 16 hex digits. A fresh one is hidden but kept. The bare prefix, a name without the dot, a
// folder and a file in a subfolder stay shown and untouched.
TEST_F(AdbBackendTest, AListingHidesOurUploadLeftoversAndRemovesOnlyOldOnes) {
    const int64_t two_hours_ago = ::time(nullptr) - 2 * 3600;
    phone.write("/sdcard/.korvel-upload-0123456789abcdef-a.jpg", "old partial");
    set_mtime(phone.host("/sdcard/.korvel-upload-0123456789abcdef-a.jpg"), two_hours_ago);
    phone.write("/sdcard/.korvel-upload-b.jpg", "an older form's partial");
    set_mtime(phone.host("/sdcard/.korvel-upload-b.jpg"), two_hours_ago);
    phone.write("/sdcard/.korvel-upload-fedcba9876543210-c.jpg", "being written");
    // Only the prefix with nothing after it: a user's file, listed and kept.
    phone.write("/sdcard/.korvel-upload-", "a user's file");
    phone.write("/sdcard/korvel-upload-b.jpg", "a user's file");
    // A folder with an upload-like name is aged too, yet stays listed and kept: only files count
    // as leftovers.
    phone.make_dir("/sdcard/.korvel-upload-folder");
    set_mtime(phone.host("/sdcard/.korvel-upload-folder"), two_hours_ago);
    phone.write("/sdcard/sub/.korvel-upload-d.jpg", "another folder's");
    set_mtime(phone.host("/sdcard/sub/.korvel-upload-d.jpg"), two_hours_ago);
    phone.write("/sdcard/a.jpg", "photo");
    phone.clear_calls();
    auto listed = adb.list_dir(kSerial, "/sdcard");
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(names_of(*listed),
              (std::vector<std::string>{".korvel-upload-", ".korvel-upload-folder", "a.jpg",
                                        "korvel-upload-b.jpg", "sub"}));
    EXPECT_EQ(
        phone.names("/sdcard"),
        (std::vector<std::string>{".korvel-upload-", ".korvel-upload-fedcba9876543210-c.jpg",
                                  ".korvel-upload-folder", "a.jpg", "korvel-upload-b.jpg", "sub"}));
    EXPECT_TRUE(phone.exists("/sdcard/sub/.korvel-upload-d.jpg"));
    // The listing comes first, then one sweep of the leftovers it found, limited to the listed
    // folder.
    EXPECT_EQ(phone.calls(),
              (std::vector<Argv>{{"-s", "SER1", "shell", list_command("/sdcard")},
                                 {"-s", "SER1", "shell", sweep_leftovers_command("/sdcard")}}));

    // A folder without leftovers costs one process.
    phone.make_dir("/sdcard/empty");
    phone.clear_calls();
    ASSERT_TRUE(adb.list_dir(kSerial, "/sdcard/empty").ok());
    // With no leftovers to sweep, a listing starts exactly one process.
    EXPECT_EQ(phone.calls().size(), 1u);
}
