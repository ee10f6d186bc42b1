#include "adb/commands.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "adb/parse.hpp"
#include "lib/process.hpp"
#include "testing/adb/fake_phone.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

using namespace korvel_core;
using namespace korvel_core::adb;

namespace {

// Names a user or a phone could hand us that a shell would otherwise take as
// syntax: quotes, substitutions, separators, globs, options, line breaks.
const char* const kHostileNames[] = {
    "it's",
    "$(touch pwned)",
    "`touch pwned`",
    "a;touch pwned",
    "two\nlines",
    "-rf",
    "* ?[a]",
    "\\'\\",
    "''",
    "tab\there",
    "$HOME ${IFS}",
    "a|b&c>d<e",
    "",
    "\"dq\"",
    "~root",
};

}  // namespace

TEST(Squote, QuotesEachQuoteAndNothingElse) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text is enclosed", "/sdcard/DCIM", "'/sdcard/DCIM'"},
        {"empty text stays one word", "", "''"},
        {"a quote closes, escapes and reopens", "it's", "'it'\\''s'"},
        {"two quotes in a row", "''", "''\\'''\\'''"},
        {"substitutions pass untouched", "$(x)`y`", "'$(x)`y`'"},
        {"backslash and newline pass untouched", "a\\b\nc", "'a\\b\nc'"},
    };
    for (const auto& c : cases) EXPECT_EQ(squote(c.in), c.out) << c.name;
}

// The phone's shell must read back exactly the text that was quoted.
TEST(Squote, RealShellReadsBackTheSameText) {
    for (const char* name : kHostileNames) {
        auto out = ProcessRunner::system().run("/bin/sh", {"-c", "printf %s " + squote(name)});
        ASSERT_TRUE(out.ok()) << out.error().alt();
        EXPECT_EQ(out->out, name);
        EXPECT_EQ(out->status, 0) << name;
    }
}

TEST(Commands, TextsAreExact) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    } cases[] = {
        {"root lists as a bare slash", list_command("/"), "ls -lA -- '/'"},
        {"empty path lists the root", list_command(""), "ls -lA -- '/'"},
        {"folder gets one trailing slash", list_command("/sdcard"), "ls -lA -- '/sdcard/'"},
        {"trailing slash is kept single", list_command("/sdcard/"), "ls -lA -- '/sdcard/'"},
        {"many trailing slashes collapse", list_command("/sdcard///"), "ls -lA -- '/sdcard/'"},
        {"slashes-only path lists the root", list_command("///"), "ls -lA -- '/'"},
        {"folder delete is recursive", delete_command("/sdcard/A b", true),
         "rm -rf -- '/sdcard/A b' && echo 'korvel: done'"},
        {"file delete is not", delete_command("/sdcard/a.txt", false),
         "rm -f -- '/sdcard/a.txt' && echo 'korvel: done'"},
        {"mkdir makes parents", mkdir_command("/sdcard/x/y"),
         "mkdir -p -- '/sdcard/x/y' && echo 'korvel: done'"},
        {"rename quotes both paths and refuses a taken name",
         rename_command("/sdcard/a", "/sdcard/it's"),
         "if { [ -e '/sdcard/it'\\''s' ] || [ -L '/sdcard/it'\\''s' ]; } && "
         "! [ '/sdcard/a' -ef '/sdcard/it'\\''s' ]; then echo 'korvel: the new name is taken'; "
         "else mv -- '/sdcard/a' '/sdcard/it'\\''s' && echo 'korvel: done'; fi"},
        {"finishing a push checks the size by stat, else wc, then renames",
         finish_push_command("/sdcard/.t", "/sdcard/a b", 4),
         "if [ -d '/sdcard/a b' ]; then echo 'korvel: a folder has that name'; "
         "elif { s=$({ stat -c %s -- '/sdcard/.t' || wc -c < '/sdcard/.t'; } 2>/dev/null); "
         "[ \"${s##* }\" = 4 ]; }; then { \\builtin rename -- '/sdcard/.t' '/sdcard/a b' "
         "2>/dev/null || mv -fT -- '/sdcard/.t' '/sdcard/a b'; } && echo 'korvel: done'; "
         "elif ! command -v stat >/dev/null && ! command -v wc >/dev/null; then echo 'korvel: the "
         "phone has neither stat nor wc to check the size of the copy'; "
         "else echo 'korvel: the copy on the phone is incomplete'; fi"},
        {"leftovers older than an hour go, in the listed folder only",
         sweep_leftovers_command("/sdcard/it's"),
         "find '/sdcard/it'\\''s/' -maxdepth 1 -type f -name '.korvel-upload-?*' -mmin +60 "
         "-exec rm -f -- {} +"},
        {"search", find_command("/sdcard", "cat"),
         "find '/sdcard/' -iname '*cat*' -exec ls -dp -- {} + 2>/dev/null; echo"},
        {"search keeps the query untrimmed with its wildcards", find_command("/", " a?b "),
         "find '/' -iname '* a?b *' -exec ls -dp -- {} + 2>/dev/null; echo"},
        {"search root loses extra slashes", find_command("/sdcard//", "x"),
         "find '/sdcard/' -iname '*x*' -exec ls -dp -- {} + 2>/dev/null; echo"},
        {"head of a file", head_command("/sdcard/v.mp4", 100),
         "{ e=$(dd if='/sdcard/v.mp4' bs=65536 count=1 2>&1 >&3 3>&-); s=$?; } 3>&1; set -f; "
         "printf '\\n%s ' \"$s\"; printf '%s ' $e; echo"},
        {"head path is quoted", head_command("/sdcard/$(x) 'y'", 65537),
         "{ e=$(dd if='/sdcard/$(x) '\\''y'\\''' bs=65536 count=2 2>&1 >&3 3>&-); s=$?; } 3>&1; "
         "set -f; printf '\\n%s ' \"$s\"; printf '%s ' $e; echo"},
        {"head of the largest size", head_command("/a", UINT64_MAX).substr(0, 47),
         "{ e=$(dd if='/a' bs=65536 count=281474976710656"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The streamed push's command as a phone's shell runs it, in mksh (a phone's
// shell, which renames by itself) and in dash (which has to start `mv`), on
// what arrived on its standard input: only a copy of exactly the size takes
// the name, and nothing of the hidden file stays behind. `dd`'s report is
// believed only where it shows the whole size; rows whose `measure` takes
// `stat` and `wc` away show that the report alone was the count.
TEST(Commands, AStreamedPushPutsOnlyAWholeCopyUnderTheNameInEveryShell) {
    const std::string block(65536, 'b');
    const std::string counted_max(kMaxCountedBlock, 'm');
    // Stand-ins ahead of the real utilities on PATH: the phone's own `dd`
    // (busybox's, which prints only its record counts), a `dd` that writes
    // silently and then prints the report given ($REPORT), and `stat` and
    // `wc` that cannot tell.
    const char* const kBusybox = "exec /bin/busybox dd \"$@\"";
    const char* const kReports = "/usr/bin/dd status=none \"$@\" && printf '%b\\n' \"$REPORT\" >&2";
    const char* const kNoMeasure = "exit 1";
    struct Case {
        const char* name;
        std::string sent;
        uint64_t size;
        const char* dd = nullptr;
        const char* report = "";
        const char* measure = nullptr;
        bool folder_named = false;
        std::string last_line = "korvel: done";
        std::string remote_after = "";  // empty: the data sent
    };
    const std::string incomplete = "korvel: the copy on the phone is incomplete";
    const Case cases[] = {
        {"a whole copy", "abcd", 4},
        {"one byte short", "abc", 4, nullptr, "", nullptr, false, incomplete, "earlier"},
        {"more than the size (the file grew while it went)", "abcdefghijklmn", 4, nullptr, "",
         nullptr, false, incomplete, "earlier"},
        {"a dd whose count is in words of its own: measured instead", "abcd", 4,
         "exec /usr/bin/dd status=none \"$@\""},
        {"a folder under the name", "abcd", 4, nullptr, "", nullptr, true,
         "korvel: a folder has that name"},
        {"busybox's dd: one whole output block is the count", "abcd", 4, kBusybox, "", kNoMeasure},
        {"busybox's dd, one byte short", "abc", 4, kBusybox, "", nullptr, false, incomplete,
         "earlier"},
        {"busybox's dd, one byte more", "abcde", 4, kBusybox, "", nullptr, false, incomplete,
         "earlier"},
        {"busybox's dd, one whole input block of a larger upload", block, 65537, kBusybox, "",
         nullptr, false, incomplete, "earlier"},
        {"busybox's dd, nothing at all", "", 0, kBusybox, "", kNoMeasure},
        {"busybox's dd, the largest counted upload", counted_max, kMaxCountedBlock, kBusybox, "",
         kNoMeasure},
        {"busybox's dd past the largest counted upload: measured", counted_max + "m",
         kMaxCountedBlock + 1, kBusybox},
        {"toybox's count at a line's start", "abcd", 4, kReports,
         "1+0 records in\n0+1 records out\n4 bytes (4 B) copied, 0.001 s, 4 K/s", kNoMeasure},
        {"an older phone's count at a line's start", "abcd", 4, kReports,
         "4 bytes transferred in 0.001 secs (4000 bytes/sec)", kNoMeasure},
        {"a rate equal to the size is no count", "abc", 4, kReports,
         "3 bytes transferred in 0.001 secs (4 bytes/sec)", nullptr, false, incomplete, "earlier"},
        {"one whole record out past the largest counted upload is no count", counted_max,
         kMaxCountedBlock + 1, kReports, "1+0 records in\n1+0 records out", nullptr, false,
         incomplete, "earlier"},
    };
    for (const char* shell : {"/bin/mksh", "/bin/dash"}) {
        for (const Case& c : cases) {
            const std::string row = std::string(shell) + ": " + c.name;
            korvel_testing::TempFolder dir;
            const std::string remote = dir / "photo.jpg", temp = dir / ".korvel-upload-1-photo.jpg";
            if (c.folder_named)
                std::filesystem::create_directory(remote);
            else
                ASSERT_TRUE(korvel_testing::write_file(remote, "earlier"));
            ASSERT_TRUE(korvel_testing::write_file(dir / "sent", c.sent));
            std::filesystem::create_directory(dir / "bin");
            auto stand_in = [&](const char* name, const char* body) {
                ASSERT_TRUE(korvel_testing::write_file(dir / ("bin/" + std::string(name)),
                                                       std::string("#!/bin/sh\n") + body + "\n"));
                std::filesystem::permissions(dir / ("bin/" + std::string(name)),
                                             std::filesystem::perms::owner_all);
            };
            if (c.dd) stand_in("dd", c.dd);
            if (c.measure) {
                stand_in("stat", c.measure);
                stand_in("wc", c.measure);
            }
            ProcessOptions options;
            options.stdin_file = dir / "sent";
            options.env = {{"PATH", dir / "bin" + ":/usr/bin:/bin"}, {"REPORT", c.report}};
            auto out = ProcessRunner::system().run(
                shell, {"-c", stream_push_command(temp, remote, c.size)}, options);
            ASSERT_TRUE(out.ok()) << row << ": " << out.error().alt();
            EXPECT_EQ(out->out, c.last_line + "\n") << row << "; stderr: " << out->err;
            EXPECT_FALSE(std::filesystem::exists(temp)) << row;
            if (!c.folder_named) {
                // Compared whole, told by size: the rows hold megabytes.
                const auto got = korvel_testing::read_file(remote);
                const std::string& want = c.remote_after.empty() ? c.sent : c.remote_after;
                EXPECT_TRUE(got == want) << row << ": " << (got ? got->size() : 0)
                                         << " bytes under the name, not " << want.size();
            }
        }
    }
}

// A folder made under the name while the copy is measured (after the check
// for one, before the rename) is left as it was: the copy is not moved into
// it, the push is not done, and the phone's words say why.
TEST(Commands, AFolderMadeUnderTheNameMeanwhileIsNeverMovedInto) {
    for (const char* shell : {"/bin/mksh", "/bin/dash"}) {
        for (bool streamed : {true, false}) {
            const std::string row =
                std::string(shell) + (streamed ? ", streamed" : ", pushed then finished");
            korvel_testing::TempFolder dir;
            const std::string remote = dir / "photo.jpg", temp = dir / ".korvel-upload-1-photo.jpg";
            ASSERT_TRUE(korvel_testing::write_file(dir / "sent", "abcd"));
            if (!streamed) {
                ASSERT_TRUE(korvel_testing::write_file(temp, "abcd"));
            }
            std::filesystem::create_directory(dir / "bin");
            // A `dd` that gives no count, so the copy is measured, and a
            // `stat` that makes the folder as it measures.
            ASSERT_TRUE(korvel_testing::write_file(
                dir / "bin/dd", "#!/bin/sh\nexec /usr/bin/dd status=none \"$@\"\n"));
            ASSERT_TRUE(korvel_testing::write_file(
                dir / "bin/stat", "#!/bin/sh\nmkdir \"$FOLDER\"\nexec /usr/bin/stat \"$@\"\n"));
            for (const char* name : {"bin/dd", "bin/stat"})
                std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
            ProcessOptions options;
            options.stdin_file = streamed ? dir / "sent" : "/dev/null";
            options.env = {{"PATH", dir / "bin" + ":/usr/bin:/bin"}, {"FOLDER", remote}};
            const std::string command = streamed ? stream_push_command(temp, remote, 4)
                                                 : finish_push_command(temp, remote, 4);
            auto out = ProcessRunner::system().run(shell, {"-c", command}, options);
            ASSERT_TRUE(out.ok()) << row << ": " << out.error().alt();
            EXPECT_EQ(out->out.find(kDoneMarker), std::string::npos) << row << ": " << out->out;
            EXPECT_NE(out->err.find("mv: "), std::string::npos) << row << ": " << out->err;
            ASSERT_TRUE(std::filesystem::is_directory(remote)) << row;
            EXPECT_TRUE(std::filesystem::is_empty(remote)) << row;
        }
    }
}

// A hidden file that cannot be written is told in dd's own words, with no
// marker.
TEST(Commands, AStreamedPushThatCannotWriteSaysWhy) {
    korvel_testing::TempFolder dir;
    ProcessOptions options;
    options.stdin_file = "/dev/null";
    auto out = ProcessRunner::system().run(
        "/bin/mksh", {"-c", stream_push_command(dir / "missing/.t", dir / "missing/a", 0)},
        options);
    ASSERT_TRUE(out.ok()) << out.error().alt();
    EXPECT_EQ(out->out, "");
    EXPECT_NE(out->err.find("No such file or directory"), std::string::npos) << out->err;
}

// The phone's shell (mksh, as on Android) passes the data through untouched
// and reports dd's failure after it, whatever the file holds or is called.
TEST(Commands, HiddenUploadNamesFitAndDifferPerPush) {
    const std::string token = "0123456789abcdef";
    std::string cjk85, cjk86;
    for (int i = 0; i < 85; ++i) cjk85 += "\xE5\x86\x99";
    cjk86 = cjk85 + "\xE5\x86\x99";
    struct Case {
        const char* name;
        std::string remote;
        std::optional<std::string> want;  // "~" stands for a 16-hex-digit digest
    } cases[] = {
        {"a short name keeps its name", "/sdcard/DCIM/a b.jpg",
         "/sdcard/DCIM/.korvel-upload-0123456789abcdef-a b.jpg"},
        {"a name without a folder", "a.jpg", ".korvel-upload-0123456789abcdef-a.jpg"},
        {"the longest name that keeps its name: 223 bytes", "/s/" + std::string(223, 'n'),
         "/s/.korvel-upload-0123456789abcdef-" + std::string(223, 'n')},
        {"a byte more takes the digest", "/s/" + std::string(224, 'n'),
         "/s/.korvel-upload-0123456789abcdef-~"},
        {"85 CJK characters: 255 bytes", "/sdcard/" + cjk85,
         "/sdcard/.korvel-upload-0123456789abcdef-~"},
        {"no name", "/sdcard/", std::nullopt},
        {"a dot", "/sdcard/.", std::nullopt},
        {"empty", "", std::nullopt},
    };
    const std::regex digest("[0-9a-f]{16}$");
    for (const auto& c : cases) {
        auto got = upload_temp_path(c.remote, token);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        std::string name =
            got->substr(got->rfind('/') == std::string::npos ? 0 : got->rfind('/') + 1);
        EXPECT_LE(name.size(), kMaxNameBytes) << c.name;
        EXPECT_TRUE(is_upload_temp(name)) << c.name;
        if (c.want->ends_with("~")) {
            EXPECT_EQ(got->substr(0, c.want->size() - 1), c.want->substr(0, c.want->size() - 1))
                << c.name;
            EXPECT_TRUE(std::regex_search(*got, digest)) << c.name << ": " << *got;
            EXPECT_EQ(got->size(), c.want->size() - 1 + kUploadTokenDigits) << c.name;
        } else {
            EXPECT_EQ(*got, *c.want) << c.name;
        }
    }
    // Two long names differ in their hidden names too, and so do two pushes.
    EXPECT_NE(upload_temp_path("/s/" + cjk85, token), upload_temp_path("/s/" + cjk86, token));
    std::set<std::string> tokens;
    for (int i = 0; i < 1000; ++i) tokens.insert(upload_token());
    EXPECT_EQ(tokens.size(), 1000u);
    for (const auto& t : tokens) EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{16}"))) << t;
}

TEST(Commands, HeadCommandReportsDdsStatusAfterTheData) {
    korvel_testing::TempFolder t;
    const std::string data = std::string("12\n\n\0x\xff", 7) + std::string(70000, 'z') + "\n0 \n";
    std::ofstream(t / "it's *", std::ios::binary) << data;
    struct Case {
        const char* name;
        std::string path;
        uint32_t status;
        std::string data;
    } cases[] = {
        {"a file's blocks, whatever they hold", t / "it's *", 0, data},
        {"a missing file", t / "gone *", 1, ""},
    };
    for (const auto& c : cases) {
        // exec-out hands back one stream for both outputs.
        auto out = ProcessRunner::system().run(
            "/bin/mksh", {"-c", "exec 2>&1\n" + head_command(c.path, UINT64_MAX)});
        ASSERT_TRUE(out.ok()) << out.error().alt();
        auto head = parse_head_output(out->out);
        ASSERT_TRUE(head.has_value()) << c.name << ": " << out->out.substr(0, 200);
        EXPECT_EQ(head->status, c.status) << c.name;
        EXPECT_EQ(out->out.substr(0, head->data_size), c.data) << c.name;
        if (c.status != 0) {
            EXPECT_NE(head->complaint.find("No such file"), std::string::npos) << head->complaint;
        }
    }
}

TEST(Commands, HeadBlockCountIsACeilingOfAtLeastOne) {
    struct Case {
        uint64_t max_bytes;
        uint64_t blocks;
    } cases[] = {
        {0, 1},
        {1, 1},
        {65535, 1},
        {65536, 1},
        {65537, 2},
        {131072, 2},
        {131073, 3},
        {UINT64_MAX - 65536, 281474976710655},  // a partial last block
        {UINT64_MAX, 281474976710656},          // no overflow at the top
    };
    for (const auto& c : cases) EXPECT_EQ(head_block_count(c.max_bytes), c.blocks) << c.max_bytes;
}

// The search runs with the phone's `find` (toybox's) and with this
// machine's: the start folder's trailing "/" takes it into a folder that is
// a symbolic link, as /sdcard is on a phone; and a root that reads as a
// predicate ("-delete/") is refused by `find` as a whole, so it never falls
// back to the working folder and acts on what matches there.
TEST(Commands, SearchWalksIntoALinkedRootAndNeverActsOnTheWorkingFolder) {
    korvel_testing::TempFolder dir;
    std::filesystem::create_directories(dir / "storage/DCIM");
    std::ofstream(dir / "storage/DCIM/Cat.jpg") << "c";
    std::filesystem::create_directory_symlink(dir / "storage", dir / "sdcard");
    std::ofstream(dir / "xx") << "keep";
    std::filesystem::create_directory(dir / "toybox");
    std::filesystem::create_symlink("/usr/bin/toybox", dir / "toybox/find");
    std::filesystem::create_symlink("/usr/bin/toybox", dir / "toybox/ls");
    struct Case {
        const char* name;
        std::string root;
        std::string query;
        std::string want;
    } cases[] = {
        {"a linked root", dir / "sdcard", "cat", dir / "sdcard/DCIM/Cat.jpg\n\n"},
        {"a root that reads as a predicate", "-delete", "x", "\n"},
    };
    for (const char* finder : {"toybox", "this machine's"}) {
        for (const auto& c : cases) {
            const std::string row = std::string(finder) + ": " + c.name;
            ProcessOptions in_dir;
            in_dir.cwd = dir.path();
            if (std::string(finder) == "toybox")
                in_dir.env = {{"PATH", dir / "toybox" + ":/usr/bin:/bin"}};
            auto out = ProcessRunner::system().run("/bin/sh", {"-c", find_command(c.root, c.query)},
                                                   in_dir);
            ASSERT_TRUE(out.ok()) << row << ": " << out.error().alt();
            EXPECT_EQ(out->status, 0) << row;
            EXPECT_EQ(out->out, c.want) << row;
            EXPECT_TRUE(std::filesystem::exists(dir / "xx")) << row;
        }
    }
}
