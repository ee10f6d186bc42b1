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
         "2>/dev/null || mv -f -- '/sdcard/.t' '/sdcard/a b'; } && echo 'korvel: done'; "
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
// the name, and nothing of the hidden file stays behind.
TEST(Commands, AStreamedPushPutsOnlyAWholeCopyUnderTheNameInEveryShell) {
    struct Case {
        const char* name;
        std::string sent;
        uint64_t size;
        // A `dd` standing in for the phone's, ahead of the real one on PATH.
        const char* dd;
        bool folder_named;
        std::string last_line;
        std::string remote_after;
    } cases[] = {
        {"a whole copy", "abcd", 4, nullptr, false, "korvel: done", "abcd"},
        {"one byte short", "abc", 4, nullptr, false, "korvel: the copy on the phone is incomplete",
         "earlier"},
        {"more than the size (the file grew while it went)", "abcdefghijklmn", 4, nullptr, false,
         "korvel: the copy on the phone is incomplete", "earlier"},
        {"a dd whose count is in words of its own: measured instead",
         "abcd", 4, "exec /usr/bin/dd status=none \"$@\"", false, "korvel: done", "abcd"},
        {"a folder under the name", "abcd", 4, nullptr, true, "korvel: a folder has that name", ""},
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
            if (c.dd) {
                ASSERT_TRUE(korvel_testing::write_file(dir / "bin/dd",
                                                       std::string("#!/bin/sh\n") + c.dd + "\n"));
                std::filesystem::permissions(dir / "bin/dd", std::filesystem::perms::owner_all);
            }
            ProcessOptions options;
            options.stdin_file = dir / "sent";
            options.env = {{"PATH", dir / "bin" + ":/usr/bin:/bin"}};
            auto out = ProcessRunner::system().run(
                shell, {"-c", stream_push_command(temp, remote, c.size)}, options);
            ASSERT_TRUE(out.ok()) << row << ": " << out.error().alt();
            EXPECT_EQ(out->out, c.last_line + "\n") << row << "; stderr: " << out->err;
            EXPECT_FALSE(std::filesystem::exists(temp)) << row;
            if (!c.folder_named) {
                EXPECT_EQ(korvel_testing::read_file(remote), c.remote_after) << row;
            }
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
        "/bin/mksh", {"-c", stream_push_command(dir / "missing/.t", dir / "missing/a", 0)}, options);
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

// The search root is always followed by "/", so a root that looks like a
// predicate stays a (missing) start folder: find must not fall back to the
// working folder and delete what matches there.
TEST(Commands, SearchRootNeverReadsAsAPredicate) {
    korvel_testing::TempFolder cwd;
    std::ofstream(cwd / "xx") << "keep";
    ProcessOptions in_cwd;
    in_cwd.cwd = cwd.path();
    auto out = ProcessRunner::system().run("/bin/sh", {"-c", find_command("-delete", "x")}, in_cwd);
    ASSERT_TRUE(out.ok()) << out.error().alt();
    EXPECT_EQ(out->status, 0);
    EXPECT_EQ(out->out, "\n");
    EXPECT_TRUE(std::filesystem::exists(cwd / "xx"));
}
