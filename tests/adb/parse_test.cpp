/*
 * Tests the parsers that turn adb and phone shell output into device lists, directory entries,
 * find results and dd status. Each test keeps a table of named cases and checks every case in one
 * loop, streaming the case name so a failure says which row broke. Listing tests join a shared
 * line prefix to a chosen name, so names with spaces, arrows, carriage returns or line feeds can
 * be checked byte for byte. Expected times come from local_minute, which goes through mktime, so
 * they follow the local time zone of the machine running the tests.
 */
#include "adb/parse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adb/commands.hpp"
#include "tests/adb/local_minute.hpp"

using namespace korvel_core;
using namespace korvel_core::adb;

namespace {

// Builds an Entry by aggregate initialization, so the argument order must match the member order
// of Entry: name, path, kind, size, then the optional modified time. The strings are moved in,
// which lets callers pass temporaries cheaply.
Entry entry(std::string name, std::string path, EntryKind kind, uint64_t size,
            std::optional<int64_t> modified) {
    return Entry{std::move(name), std::move(path), kind, size, modified};
}

// Keeps only the names, in listing order, so a test can compare order and exact bytes at once; a
// name holding a line feed stays one element.
std::vector<std::string> names_in_order(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

}  // namespace

// Only the exact state "device" is kept, so "Device", "offline" and "recovery" are dropped. The
// label comes from the last model: field, else the last product:, else the serial, with
// underscores turned into spaces. Given "model:One model:Two", the label is "Two". A field counts
// only when it begins with the key, so "xmodel:No" leaves the serial as the label.
TEST(ParseDevices, ListsReadyPhonesByModelProductOrSerial) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<DeviceInfo> want;
    } cases[] = {
        {"header skipped, unauthorized left out, model wins over product",
         "List of devices attached\n"
         "R58M123ABC             unauthorized usb:1-1 transport_id:3\n"
         "2A241FDH3004VX         device usb:1-2 product:sdk_gphone64_arm64 model:Pixel_7 "
         "device:panther transport_id:4\n\n",
         {{"2A241FDH3004VX", "Pixel 7"}}},
        {"product names a phone without a model",
         "abc device product:my_phone_x\n",
         {{"abc", "my phone x"}}},
        {"serial names a phone with neither",
         "abc device usb:1-1 transport_id:2\n",
         {{"abc", "abc"}}},
        {"a serial without a state is skipped", "List of devices attached\nabc\n", {}},
        {"offline and other states are skipped; state is exact",
         "a offline\nb recovery\nc Device\nd device\n",
         {{"d", "d"}}},
        {"a later field of a kind replaces the earlier one",
         "a device model:One model:Two product:p_1 product:p_2\n",
         {{"a", "Two"}}},
        {"CRLF lines and surrounding blanks",
         "List of devices attached\r\n  z device model:M_1  \r\n",
         {{"z", "M 1"}}},
        {"output order is kept", "b device\na device model:A\n", {{"b", "b"}, {"a", "A"}}},
        {"fields only begin with model:, never contain it", "a device xmodel:No\n", {{"a", "a"}}},
        {"nothing listed", "List of devices attached\n\n", {}},
    };
    // DeviceInfo is compared with ==, so the serial and the label must both match, in the order
    // the phone printed them.
    for (const auto& c : cases) EXPECT_EQ(parse_devices(c.output), c.want) << c.name;
}

// Earlier runs of spaces or tabs each count as one separation and are consumed whole, but the
// seventh takes a single blank. Tracing "a  b   c d e f g  my  file  ": six runs end at g, one of
// the two blanks after g is taken, and " my  file  " remains. A leading run counts as a
// separation. A vertical tab does not, which leaves only six separations and gives nullopt.
TEST(NameAfterTime, TakesTheRestAfterSevenSeparations) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> want;
    } cases[] = {
        {"single spaces", "a b c d e f g name", "name"},
        {"runs count once; the name keeps all its own spaces", "a  b   c d e f g  my  file  ",
         " my  file  "},
        {"tabs separate too", "a\tb c\t d e f g\tname", "name"},
        {"a run at the start counts", "  a b c d e f name", "name"},
        {"seven fields give no name", "a b c d e f g", std::nullopt},
        {"one blank after seven fields gives an empty name", "a b c d e f g ", ""},
        {"other white space does not separate", "a b c d e f\vg name", std::nullopt},
    };
    // The result is compared as an optional string, so nullopt (too few separations) and "" (seven
    // separations with nothing after them) are told apart.
    for (const auto& c : cases) EXPECT_EQ(name_after_time(c.line), c.want) << c.name;
}

// The date must be unsigned decimal year-month-day joined by dashes. Anything after a third dash
// is ignored, and any seconds on the time are dropped, so "10:30:59" reads as 10:30. Signs,
// slashes, month names, empty parts, an hour of 24 or a month of 13 give nullopt. Years before
// 1970 also give nullopt, and so do 4294967295 and 4294967296, which are 2^32-1 and 2^32.
TEST(ParseLsDatetime, ReadsLocalMinutes) {
    struct Case {
        const char* name;
        const char* date;
        const char* time;
        std::optional<int64_t> want;
    } cases[] = {
        {"toybox form", "2024-01-15", "10:30", local_minute(2024, 1, 15, 10, 30)},
        {"printed seconds are not used", "2024-01-15", "10:30:59",
         local_minute(2024, 1, 15, 10, 30)},
        {"parts after the day are ignored", "2024-01-15-7", "10:30",
         local_minute(2024, 1, 15, 10, 30)},
        {"unpadded numbers", "2024-1-5", "9:05", local_minute(2024, 1, 5, 9, 5)},
        {"month name", "Jan-15", "10:30", std::nullopt},
        {"missing day", "2024-01", "10:30", std::nullopt},
        {"slashes", "2024/01/15", "10:30", std::nullopt},
        {"missing minute", "2024-01-15", "10", std::nullopt},
        {"signed year", "+2024-01-15", "10:30", std::nullopt},
        {"empty part", "2024--15", "10:30", std::nullopt},
        {"hour out of range", "2024-01-15", "24:00", std::nullopt},
        {"month out of range", "2024-13-01", "10:30", std::nullopt},
        {"year before 1970", "1969-12-31", "23:59", std::nullopt},
        {"year past 32 bits", "4294967296-01-01", "10:30", std::nullopt},
        {"year at the 32-bit edge", "4294967295-01-01", "10:30", std::nullopt},
    };
    // Each expected value was made by mktime with tm_isdst set to -1. A minute the local zone
    // skips or repeats would therefore be judged by the same library rule.
    for (const auto& c : cases) EXPECT_EQ(parse_ls_datetime(c.date, c.time), c.want) << c.name;
}

// The mode must be exactly ten bytes: a type letter from -, d, l, c, b or p, then rwx positions in
// order. s, S, t and T are allowed only where the set-id and sticky bits go. A c or b line prints
// "major, minor" in place of a size; its size becomes 0 and its kind Other, as a fifo's does. A
// size that is not all digits, or that passes UINT64_MAX, gives 0. A date that cannot be read
// still lists the entry, with no time. Entries named . or .. are dropped, even when they are
// links.
TEST(ParseLsLine, ReadsToyboxLines) {
    // Computed once so that every row stating 2024-01-15 10:30 shares one value in local time.
    const auto jan15 = local_minute(2024, 1, 15, 10, 30);
    struct Case {
        const char* name;
        std::string line;
        std::string folder;
        std::optional<Entry> want;
    } cases[] = {
        {"file with an inner space",
         "-rw-rw---- 1 u0_a123 media_rw 1024 2024-01-15 10:30 My Holiday.txt", "/sdcard/DCIM",
         entry("My Holiday.txt", "/sdcard/DCIM/My Holiday.txt", EntryKind::File, 1024, jan15)},
        {"aligned columns", "drwxrws---  7 u0_a180  media_rw     3452 2024-01-15 10:30 DCIM",
         "/sdcard", entry("DCIM", "/sdcard/DCIM", EntryKind::Dir, 3452, jan15)},
        {"symlink loses its target",
         "lrw-r--r--   1 root   root         21 2009-01-01 08:00 sdcard -> /storage/self/primary",
         "/", entry("sdcard", "/sdcard", EntryKind::Symlink, 21, local_minute(2009, 1, 1, 8, 0))},
        {"symlink is cut at the first arrow", "lrwxrwxrwx 1 a b 3 2024-01-15 10:30 x -> y -> z",
         "/d", entry("x", "/d/x", EntryKind::Symlink, 3, jan15)},
        {"a file keeps an arrow in its name", "-rw-rw---- 1 a b 3 2024-01-15 10:30 x -> y", "/d",
         entry("x -> y", "/d/x -> y", EntryKind::File, 3, jan15)},
        {"character device with major, minor",
         "crw-rw-rw-   1 root   root     1,   3 2024-01-15 10:30 null", "/dev",
         entry("null", "/dev/null", EntryKind::Other, 0, jan15)},
        {"block device with a wide major",
         "brw-------   1 root   root   259,   0 2024-01-15 10:30 sda", "/dev",
         entry("sda", "/dev/sda", EntryKind::Other, 0, jan15)},
        {"device line without a name", "crw-rw-rw- 1 root root 1, 3 2024-01-15 10:30", "/dev",
         std::nullopt},
        {"device line keeps the name's leading space",
         "crw-rw-rw- 1 root root 1,   3 2024-01-15 10:30  null", "/dev",
         entry(" null", "/dev/ null", EntryKind::Other, 0, jan15)},
        {"fifo is Other", "prw------- 1 root root 0 2024-01-15 10:30 pipe", "/d",
         entry("pipe", "/d/pipe", EntryKind::Other, 0, jan15)},
        {"size not a number gives 0", "-rw-rw---- 1 a b 12x 2024-01-15 10:30 f", "/d",
         entry("f", "/d/f", EntryKind::File, 0, jan15)},
        {"largest size", "-rw-rw---- 1 a b 18446744073709551615 2024-01-15 10:30 f", "/d",
         entry("f", "/d/f", EntryKind::File, UINT64_MAX, jan15)},
        {"size past 64 bits gives 0", "-rw-rw---- 1 a b 18446744073709551616 2024-01-15 10:30 f",
         "/d", entry("f", "/d/f", EntryKind::File, 0, jan15)},
        {"unreadable date is still listed", "-rw-rw---- 1 a b 5 Jan-15 10:30 f", "/d",
         entry("f", "/d/f", EntryKind::File, 5, std::nullopt)},
        {"trailing spaces stay in the name", "-rw-rw---- 1 a b 5 2024-01-15 10:30 f  ", "/d",
         entry("f  ", "/d/f  ", EntryKind::File, 5, jan15)},
        {"tab-separated", "-rw-rw----\t1\ta\tb\t5\t2024-01-15\t10:30\tf", "/",
         entry("f", "/f", EntryKind::File, 5, jan15)},
        {"folder with a trailing slash", "-rw-rw---- 1 a b 5 2024-01-15 10:30 f", "/sdcard/",
         entry("f", "/sdcard/f", EntryKind::File, 5, jan15)},
        {"permissions of 9 bytes", "-rw-rw--- 1 a b 5 2024-01-15 10:30 f", "/d", std::nullopt},
        {"set-user-id, set-group-id and sticky", "-rwSr-s--t 1 a b 5 2024-01-15 10:30 f", "/d",
         entry("f", "/d/f", EntryKind::File, 5, jan15)},
        {"sticky without execute", "drwxrwxrwT 1 a b 5 2024-01-15 10:30 f", "/d",
         entry("f", "/d/f", EntryKind::Dir, 5, jan15)},
        {"eight words after a ten-letter one", "quarterly: the 2024 sales went up by far", "/d",
         std::nullopt},
        {"a type toybox never prints", "xrw-rw---- 1 a b 5 2024-01-15 10:30 f", "/d", std::nullopt},
        {"permissions out of place", "-wr-rw---- 1 a b 5 2024-01-15 10:30 f", "/d", std::nullopt},
        {"sticky bit for the owner", "-rwtrw---- 1 a b 5 2024-01-15 10:30 f", "/d", std::nullopt},
        {"permissions of 11 bytes", "-rw-rw----+ 1 a b 5 2024-01-15 10:30 f", "/d", std::nullopt},
        {"seven fields", "-rw-rw---- 1 a b 5 2024-01-15 10:30", "/d", std::nullopt},
        {"seven fields and a blank", "-rw-rw---- 1 a b 5 2024-01-15 10:30 ", "/d", std::nullopt},
        {"leading spaces belong to the name", "-rw-rw---- 1 a b 5 2024-01-15 10:30   a", "/d",
         entry("  a", "/d/  a", EntryKind::File, 5, jan15)},
        {"dot", "drwxrwx--x 4 a b 5 2024-01-15 10:30 .", "/d", std::nullopt},
        {"dot dot", "drwxrwx--x 4 a b 5 2024-01-15 10:30 ..", "/d", std::nullopt},
        {"symlink named dot", "lrwxrwxrwx 1 a b 3 2024-01-15 10:30 . -> y", "/d", std::nullopt},
        {"empty line", "", "/d", std::nullopt},
    };
    // On its own, one line cuts a link at its first " -> ", which is why a target holding an arrow
    // loses everything from that arrow on. A regular file keeps the arrow in its name.
    for (const auto& c : cases) EXPECT_EQ(parse_ls_line(c.line, c.folder), c.want) << c.name;
}

// Lines that do not parse as an entry add a line feed and themselves to the name of the entry
// before them, and lines before the first entry are dropped. The shown ls: complaint lines do not
// join a preceding name. When every line ends in CR LF, one CR goes from each line. Tracing
// "c\r\n\r\n": the lines become "c" and "", which join to "c\n", and the final line feed adds no
// line. In the mixed case, "a\r" keeps its CR.
TEST(ParseListing, KeepsEveryEntryWithItsExactName) {
    // A full entry line up to its name, ending with the single blank that name_after_time takes.
    // Appending any text to it yields an entry with exactly that name.
    const std::string f = "-rw-rw----  1 u0_a180  media_rw        7 2024-01-15 10:30 ";
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> want;
    } cases[] = {
        {"totals and the tool's complaints are not entries; names with its words are",
         "total 56\nls: /sdcard/secret: Permission denied\n" + f + "Permission denied.txt\n" + f +
             "No such file.txt\n" + f + "ls: nothing\n",
         {"Permission denied.txt", "No such file.txt", "ls: nothing"}},
        {"the phone's order is kept; dot entries are dropped",
         "total 8\ndrwxrwx--x 4 root sdcard_rw 4096 2024-01-15 10:30 .\n" + f + "zeta\n" +
             "drwxrwx--x 4 root sdcard_rw 4096 2024-01-15 10:30 ..\n" + f + "Alarms\n",
         {"zeta", "Alarms"}},
        {"a name with line feeds continues over the lines after it",
         f + "two\nlines\n" + f + "three\n\nlines\n" + f + "next",
         {"two\nlines", "three\n\nlines", "next"}},
        {"a name may end or begin with a line feed", f + "a\n\n" + f + "\nb\n", {"a\n", "\nb"}},
        {"a line of eight words without a mode continues the name",
         f + "report\nquarterly: the 2024 sales went up by far\n" + f + "next\n",
         {"report\nquarterly: the 2024 sales went up by far", "next"}},
        {"so does one whose mode has a type toybox never prints",
         f + "a\nxrw-rw---- 1 a b 5 2024-01-15 10:30 f\n",
         {"a\nxrw-rw---- 1 a b 5 2024-01-15 10:30 f"}},
        {"a line that parses is an entry of its own, even inside a name",
         f + "a\n" + f + "b\n",
         {"a", "b"}},
        {"a complaint after an entry is not part of its name",
         f + "a\nls: /sdcard/b: Permission denied\n" +
             "lrwxrwxrwx 1 a b 1 2024-01-15 10:30 l -> t\nls: /sdcard/c: Permission denied\n",
         {"a", "l"}},
        {"a carriage return ending a name stays", f + "a\r\n" + f + "b\n", {"a\r", "b"}},
        {"a terminal's CR LF loses one CR on every line",
         "total 8\r\n" + f + "a\r\n" + f + "b\r\r\n" + f + "c\r\n\r\n",
         {"a", "b\r", "c\n"}},
        {"lines before the first entry are dropped", "garbage\n\n" + f + "a\n", {"a"}},
        {"nothing listed", "total 0\n", {}},
        {"no output", "", {}},
    };
    for (const auto& c : cases) {
        auto entries = parse_listing(c.output, "/sdcard");
        EXPECT_EQ(names_in_order(entries), c.want) << c.name;
        // Every path must be the folder, one slash and the name, so a name spread over several
        // lines is joined into the path without change.
        for (const auto& e : entries) EXPECT_EQ(e.path, "/sdcard/" + e.name) << c.name;
    }
}

// ls prints a link's size as the length of its target, so the split is made at the arrow whose
// following text is that long. In "x -> y -> z", size 6 fits "y -> z" and size 1 fits "z". Sizes
// of 3 or 99 fit neither, so the first arrow is used. In "l\nk -> t -> \nu" with size 7, the text
// after the first arrow, "t -> \nu", is 7 bytes, so the name is "l\nk".
TEST(ParseListing, SplitsALinkAtTheArrowItsSizeNames) {
    const auto jan15 = local_minute(2024, 1, 15, 10, 30);
    struct Case {
        const char* name;
        std::string output;
        Entry want;
    } cases[] = {
        {"the target holds an arrow", "lrwxrwxrwx 1 a b 6 2024-01-15 10:30 x -> y -> z\n",
         entry("x", "/d/x", EntryKind::Symlink, 6, jan15)},
        {"the name holds an arrow", "lrwxrwxrwx 1 a b 1 2024-01-15 10:30 x -> y -> z\n",
         entry("x -> y", "/d/x -> y", EntryKind::Symlink, 1, jan15)},
        {"a size that fits no arrow falls back to the first",
         "lrwxrwxrwx 1 a b 3 2024-01-15 10:30 x -> y -> z\n",
         entry("x", "/d/x", EntryKind::Symlink, 3, jan15)},
        {"a size longer than the text", "lrwxrwxrwx 1 a b 99 2024-01-15 10:30 x -> y\n",
         entry("x", "/d/x", EntryKind::Symlink, 99, jan15)},
        {"name and target over several lines",
         "lrwxrwxrwx 1 a b 7 2024-01-15 10:30 l\nk -> t -> \nu\n",
         entry("l\nk", "/d/l\nk", EntryKind::Symlink, 7, jan15)},
        {"lines before the arrow are the name, whatever they look like",
         "lrwxrwxrwx 1 a b 1 2024-01-15 10:30 l\nls: x\n-rw-rw---- 1 a b 5 2024-01-15 10:30 f -> "
         "t\n",
         entry("l\nls: x\n-rw-rw---- 1 a b 5 2024-01-15 10:30 f",
               "/d/l\nls: x\n-rw-rw---- 1 a b 5 2024-01-15 10:30 f", EntryKind::Symlink, 1, jan15)},
    };
    for (const auto& c : cases) {
        auto entries = parse_listing(c.output, "/d");
        // ASSERT rather than EXPECT, so that entries[0] is never read from an empty result.
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0], c.want) << c.name;
    }
}

// A folder with nothing in it gives an empty vector whether ls printed only its total or printed
// nothing at all.
TEST(ParseListing, EmptyFolderHasOnlyATotal) {
    EXPECT_TRUE(parse_listing("total 0\n", "/sdcard").empty());
    EXPECT_TRUE(parse_listing("", "/sdcard").empty());
}

// A trailing slash marks a folder and is removed, and the name is the text after the last
// remaining slash. The root is left out however many slashes end it; doubled inner slashes stay in
// the paths. Lines that continue a name join it with a line feed, and the slash ending the
// continuation decides the kind, as in "x\ny/" becoming a folder.
TEST(ParseFindOutput, KeepsMatchesBelowTheRoot) {
    // find prints no sizes or times, so every expected match has a size of 0 and no modified time.
    auto file = [](std::string name, std::string path) {
        return entry(std::move(name), std::move(path), EntryKind::File, 0, std::nullopt);
    };
    auto dir = [](std::string name, std::string path) {
        return entry(std::move(name), std::move(path), EntryKind::Dir, 0, std::nullopt);
    };
    struct Case {
        const char* name;
        std::string output;
        std::string root;
        std::vector<Entry> want;
    } cases[] = {
        {"folders end in a slash, files do not",
         "/sdcard/DCIM/\n/sdcard/DCIM/cat.jpg\n",
         "/sdcard",
         {dir("DCIM", "/sdcard/DCIM"), file("cat.jpg", "/sdcard/DCIM/cat.jpg")}},
        {"the root itself is left out",
         "/sdcard/\n/sdcard/a\n",
         "/sdcard",
         {file("a", "/sdcard/a")}},
        {"... when the root ends in a slash",
         "/sdcard/\n/sdcard/a\n",
         "/sdcard/",
         {file("a", "/sdcard/a")}},
        {"... when it ends in several",
         "/sdcard/\n/sdcard/a\n",
         "/sdcard//",
         {file("a", "/sdcard/a")}},
        {"... when it holds doubled slashes",
         "/sdcard//x/\n/sdcard//x/a\n",
         "/sdcard//x",
         {file("a", "/sdcard//x/a")}},
        {"... and for the phone's root", "/\n/x\n", "/", {file("x", "/x")}},
        {"a name with line feeds continues over the lines after it",
         "/sdcard/two\nlines\n/sdcard/x\ny/\n/sdcard/b\n",
         "/sdcard",
         {file("two\nlines", "/sdcard/two\nlines"), dir("x\ny", "/sdcard/x\ny"),
          file("b", "/sdcard/b")}},
        {"a name may end in a line feed",
         "/sdcard/a\n\n/sdcard/b\n",
         "/sdcard",
         {file("a\n", "/sdcard/a\n"), file("b", "/sdcard/b")}},
        {"... the last one too", "/sdcard/a\n\n", "/sdcard", {file("a\n", "/sdcard/a\n")}},
        {"a carriage return ending a name stays",
         "/sdcard/a\r\n/sdcard/b\n",
         "/sdcard",
         {file("a\r", "/sdcard/a\r"), file("b", "/sdcard/b")}},
        {"a terminal's CR LF loses one CR on every line",
         "/sdcard/a\r\n/sdcard/b/\r\n\r",
         "/sdcard",
         {file("a", "/sdcard/a"), dir("b", "/sdcard/b")}},
        {"the only match may end in a carriage return",
         "/sdcard/a\r\n",
         "/sdcard",
         {file("a\r", "/sdcard/a\r")}},
        {"empty output", "", "/sdcard", {}},
        {"a path without a slash is its own name", "cat\n", "/", {file("cat", "cat")}},
        {"names keep their spaces",
         "/sdcard/my cat /\n",
         "/sdcard",
         {dir("my cat ", "/sdcard/my cat ")}},
    };
    for (const auto& c : cases) {
        // The command's closing `echo` ends every output with an empty line
        // (the terminal's case carries the CR of its own).
        EXPECT_EQ(parse_find_output(c.output + "\n", c.root), c.want) << c.name;
    }
}

// The 1500 paths go in numbered order, and the check shows that the first kMaxFindResults are kept
// in that order and the rest are dropped. With kMaxFindResults at 1000, the last name kept is
// f999.
TEST(ParseFindOutput, StopsAtAThousandEntries) {
    std::string output;
    for (int i = 0; i < 1500; ++i) output += "/sdcard/f" + std::to_string(i) + "\n";
    auto entries = parse_find_output(output, "/sdcard");
    ASSERT_EQ(entries.size(), kMaxFindResults);
    EXPECT_EQ(entries.front().name, "f0");
    EXPECT_EQ(entries.back().name, "f999");
}

// The output is the data, a line feed, then a closing line holding the status number, a space and
// the complaint. The complaint has its surrounding blanks trimmed. In "a\n12\n\n0  \n", the data
// is "a\n12\n", which is 5 bytes, and the complaint is empty. A status line without its closing
// line feed, without the space after the number, or without a number at all gives nullopt.
TEST(ParseHeadOutput, FindsDdsStatusAfterTheData) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<HeadOutput> want;
    } cases[] = {
        {"data, then status 0", "abc\n0 1+0 records in \n", HeadOutput{3, 0, "1+0 records in"}},
        {"data that ends in digits and line feeds", "a\n12\n\n0  \n", HeadOutput{5, 0, ""}},
        {"no data", "\n0  \n", HeadOutput{0, 0, ""}},
        {"a failure with its complaint", "\n1 dd: /sdcard/x: No such file or directory \n",
         HeadOutput{0, 1, "dd: /sdcard/x: No such file or directory"}},
        {"cut before the status line ends", "abc\n0 ", std::nullopt},
        {"no status line at all", "abc", std::nullopt},
        {"a status that is not a number", "abc\nx \n", std::nullopt},
        {"a status without its space", "abc\n0\n", std::nullopt},
        {"empty output", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_head_output(c.output);
        // has_value is checked first, with ASSERT, so the fields below are read only when both
        // sides hold a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->data_size, c.want->data_size) << c.name;
        EXPECT_EQ(got->status, c.want->status) << c.name;
        EXPECT_EQ(got->complaint, c.want->complaint) << c.name;
    }
}

// The function returns views into the given string, so the string must outlive the lines. A final
// line feed adds no empty line, and exactly one CR before each line feed is removed. A CR that
// ends the text without a line feed stays.
TEST(OutputLines, SplitsAtLineFeeds) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string_view> want;
    } cases[] = {
        {"empty output has no lines", "", {}},
        {"a final line feed adds no empty line", "a\nb\n", {"a", "b"}},
        {"a last line without a line feed", "a\nb", {"a", "b"}},
        {"one carriage return before a line feed goes", "a\r\r\nb\r", {"a\r", "b\r"}},
        {"inner empty lines stay", "a\n\nb", {"a", "", "b"}},
    };
    // Each c.output lives in the cases array for the whole loop, so the returned views stay valid
    // while they are compared.
    for (const auto& c : cases) EXPECT_EQ(output_lines(c.output), c.want) << c.name;
}
