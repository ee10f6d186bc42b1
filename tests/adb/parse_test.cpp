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

Entry entry(std::string name, std::string path, EntryKind kind, uint64_t size,
            std::optional<int64_t> modified) {
    return Entry{std::move(name), std::move(path), kind, size, modified};
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

}  // namespace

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
    for (const auto& c : cases) EXPECT_EQ(parse_devices(c.output), c.want) << c.name;
}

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
    for (const auto& c : cases) EXPECT_EQ(name_after_time(c.line), c.want) << c.name;
}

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
    for (const auto& c : cases) EXPECT_EQ(parse_ls_datetime(c.date, c.time), c.want) << c.name;
}

TEST(ParseLsLine, ReadsToyboxLines) {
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
        {"seven fields", "-rw-rw---- 1 a b 5 2024-01-15 10:30", "/d", std::nullopt},
        {"seven fields and a blank", "-rw-rw---- 1 a b 5 2024-01-15 10:30 ", "/d", std::nullopt},
        {"leading spaces belong to the name", "-rw-rw---- 1 a b 5 2024-01-15 10:30   a", "/d",
         entry("  a", "/d/  a", EntryKind::File, 5, jan15)},
        {"dot", "drwxrwx--x 4 a b 5 2024-01-15 10:30 .", "/d", std::nullopt},
        {"dot dot", "drwxrwx--x 4 a b 5 2024-01-15 10:30 ..", "/d", std::nullopt},
        {"symlink named dot", "lrwxrwxrwx 1 a b 3 2024-01-15 10:30 . -> y", "/d", std::nullopt},
        {"empty line", "", "/d", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ls_line(c.line, c.folder), c.want) << c.name;
}

TEST(ParseListing, DropsNoiseAndKeepsThePhonesOrder) {
    const std::string output =
        "total 56\r\n"
        "drwxrws---  2 u0_a180  media_rw     3452 2023-11-02 14:07 Alarms\r\n"
        "-rw-rw----  1 u0_a180  media_rw     1024 2024-01-15 10:30 zeta.txt\r\r\n"
        "drwxrwx--x  4 root     sdcard_rw    4096 2024-01-15 10:30 .\n"
        "drwxrwx--x  4 root     sdcard_rw    4096 2024-01-15 10:30 ..\n"
        "ls: /sdcard/secret: Permission denied\n"
        "-rw-rw----  1 u0_a180  media_rw        7 2024-01-15 10:30 Permission denied.txt\n"
        "-rw-rw----  1 u0_a180  media_rw        7 2024-01-15 10:30 No such file.txt\n"
        "\n"
        "garbage line\n"
        "lrwxrwxrwx  1 root     root           21 2024-01-15 10:30 Link -> /storage\n"
        "-rw-rw----  1 u0_a180  media_rw        3 2024-01-15 10:30 last";
    auto entries = parse_listing(output, "/sdcard");
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"Alarms", "zeta.txt", "Link", "last"}));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].path, "/sdcard/zeta.txt");
    EXPECT_EQ(entries[1].size, 1024u);
    EXPECT_EQ(entries[2].kind, EntryKind::Symlink);
}

TEST(ParseListing, EmptyFolderHasOnlyATotal) {
    EXPECT_TRUE(parse_listing("total 0\n", "/sdcard").empty());
    EXPECT_TRUE(parse_listing("", "/sdcard").empty());
}

TEST(ParseFindOutput, KeepsMatchesBelowTheRoot) {
    struct Case {
        const char* name;
        std::string output;
        std::string root;
        std::vector<Entry> want;
    } cases[] = {
        {"folders end in a slash, files do not",
         "/sdcard/DCIM/\n/sdcard/DCIM/cat.jpg\r\n",
         "/sdcard",
         {entry("DCIM", "/sdcard/DCIM", EntryKind::Dir, 0, std::nullopt),
          entry("cat.jpg", "/sdcard/DCIM/cat.jpg", EntryKind::File, 0, std::nullopt)}},
        {"the root itself is left out",
         "/sdcard//\n/sdcard/a\n",
         "/sdcard",
         {entry("a", "/sdcard/a", EntryKind::File, 0, std::nullopt)}},
        {"slashes-only and empty lines are skipped",
         "///\n\n\r\n/x\n",
         "/",
         {entry("x", "/x", EntryKind::File, 0, std::nullopt)}},
        {"a path without a slash is its own name",
         "cat\n",
         "/",
         {entry("cat", "cat", EntryKind::File, 0, std::nullopt)}},
        {"names keep their spaces",
         "/sdcard/my cat /\n",
         "/sdcard",
         {entry("my cat ", "/sdcard/my cat ", EntryKind::Dir, 0, std::nullopt)}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_find_output(c.output, c.root), c.want) << c.name;
}

TEST(ParseFindOutput, StopsAtAThousandEntries) {
    std::string output;
    for (int i = 0; i < 1500; ++i) output += "/sdcard/f" + std::to_string(i) + "\n";
    auto entries = parse_find_output(output, "/sdcard");
    ASSERT_EQ(entries.size(), kMaxFindResults);
    EXPECT_EQ(entries.front().name, "f0");
    EXPECT_EQ(entries.back().name, "f999");
}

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
    for (const auto& c : cases) EXPECT_EQ(output_lines(c.output), c.want) << c.name;
}
