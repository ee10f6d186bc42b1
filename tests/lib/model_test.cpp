/*
 * Tests the model helpers: human_size, parent_path and join_path on slash-separated strings, the
 * order from sort_entries, and conversion of calendar parts to Unix seconds. UTC conversion is
 * checked against fixed epochs. Local conversion, through epoch_from_parts with its utc flag false
 * and through LocalEpochs, is checked against calendar_seconds over two whole years, and for
 * LocalEpochs under several TZ settings that the last test sets and then restores.
 */
#include "lib/model.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testing/lib/calendar.hpp"

using namespace korvel_core;

namespace {

TEST(Model, HumanSize) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // Each unit is 1024 of the one before, printed with one decimal above bytes. For example, 1536
    // / 1024 = 1.5 KB, and UINT64_MAX divided by 1024 five times is just under 16384, which rounds
    // to 16384.0 PB.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.2 KB"},        // an exact tie goes to the even digit
        {1331, "1.3 KB"},        // 1.2998…, rounds up
        {1048575, "1024.0 KB"},  // the unit moves before the rounding, not after
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627776ull * 1024, "1.0 PB"},
        {1099511627776ull * 1024 * 1024, "1024.0 PB"},  // PB is the largest unit
        {UINT64_MAX, "16384.0 PB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(human_size(c.bytes), c.text);
    }
}

TEST(Model, ParentPath) {
    struct Case {
        const char* path;
        const char* parent;
    };
    // Trailing slashes are dropped before the last part is cut, so "/a/b/" gives "/a". A root, an
    // empty path or a bare name gives "/". Inner doubled slashes are not fully merged, as
    // "//a//b//" giving "//a/" shows.
    const Case cases[] = {
        {"/sdcard/DCIM", "/sdcard"},
        {"/sdcard", "/"},
        {"/", "/"},
        {"", "/"},
        {"name", "/"},
        {"/a/b/", "/a"},
        {"a/b", "a"},
        {"//a//b//", "//a/"},
        {"///", "/"},
        {"//a", "/"},
        {"/a/b/c", "/a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parent_path(c.path), c.parent);
    }
}

TEST(Model, JoinPath) {
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    };
    // A slash is added only when the folder lacks a trailing one, and an empty folder counts as
    // the root.
    const Case cases[] = {
        {"/", "x", "/x"},       {"/sdcard", "x", "/sdcard/x"},   {"/sdcard/", "x", "/sdcard/x"},
        {"", "x", "/x"},        {"/sdcard", "/x", "/sdcard//x"},  // the name's own slash stays
        {"/a//", "x", "/a//x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
        EXPECT_EQ(join_path(c.folder, c.name), c.joined);
    }
}

// The tag fills the path field, which the sort test appends to the name so that entries with equal
// names can be told apart.
Entry entry(const char* name, EntryKind kind, const char* tag = "") {
    return Entry{name, tag, kind, 0, std::nullopt};
}

TEST(Model, SortEntries) {
    using K = EntryKind;
    struct Case {
        const char* name;
        std::vector<Entry> in;
        std::vector<std::string> names;  // expected order; "path" tags tell equal names apart
    };
    // Folders come first, and every other kind sorts together after them. Names compare by their
    // lower-cased bytes, and equal names keep their input order, as b1 before B2 shows. "10"
    // precedes "9" because '1' < '9', and the multi-byte Ä follows every ASCII name.
    const Case cases[] = {
        {"folders first, links among files, equal lower-cased names keep their order",
         {entry("b", K::File, "1"), entry("Z", K::Dir), entry("a", K::Symlink), entry("y", K::Dir),
          entry("B", K::File, "2")},
         {"y", "Z", "a", "b1", "B2"}},
        {"accented capital equals its lower case",
         {entry("été", K::File, "1"), entry("ÉTÉ", K::File, "2"), entry("ete", K::File)},
         {"ete", "été1", "ÉTÉ2"}},
        {"byte order of lower-cased UTF-8, shorter prefix first",
         {entry("zz", K::File), entry("Ä", K::File), entry("a", K::File), entry("AB", K::File),
          entry("_", K::File), entry("10", K::File), entry("9", K::File)},
         {"10", "9", "_", "a", "AB", "zz", "Ä"}},
        {"other kinds sort with files", {entry("b", K::Other), entry("a", K::File)}, {"a", "b"}},
        {"empty list", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Entry> v = c.in;
        sort_entries(v);
        std::vector<std::string> got;
        for (const auto& e : v) got.push_back(e.name + e.path);
        EXPECT_EQ(got, c.names);
    }
}

TEST(Model, EntryIsDirOnlyForFolders) {
    EXPECT_TRUE(entry("a", EntryKind::Dir).is_dir());
    EXPECT_FALSE(entry("a", EntryKind::Symlink).is_dir());
    EXPECT_FALSE(entry("a", EntryKind::Other).is_dir());
    EXPECT_STREQ(entry_kind_name(EntryKind::Symlink), "Symlink");
}

TEST(Model, EpochFromPartsInUtc) {
    struct Case {
        const char* name;
        int32_t year, month, day;
        uint32_t hour, minute, second;
        int32_t offset;
        std::optional<int64_t> epoch;
    };
    const int64_t leap_day_noon = 1709208000;  // 2024-02-29 12:00:00 UTC
    // Offsets are minutes east of UTC and are subtracted: 60 takes 3600 seconds off noon, and -330
    // adds 19800. Year, month, day, hour, minute and second are range-checked, with the year kept
    // to 1970 through 9999 and 60 allowed as a second. A day past the end of its month rolls over.
    // A result of zero or below gives none.
    const Case cases[] = {
        {"first second of 1970 is none", 1970, 1, 1, 0, 0, 0, 0, std::nullopt},
        {"second second of 1970", 1970, 1, 1, 0, 0, 1, 0, 1},
        {"leap day", 2024, 2, 29, 12, 0, 0, 0, leap_day_noon},
        {"an hour east of UTC is an hour earlier", 2024, 2, 29, 12, 0, 0, 60, leap_day_noon - 3600},
        {"west of UTC is later", 2024, 2, 29, 12, 0, 0, -330, leap_day_noon + 330 * 60},
        {"offset pushing below 1970 is none", 1970, 1, 1, 0, 30, 0, 60, std::nullopt},
        {"leap second accepted", 2016, 12, 31, 23, 59, 60, 0, 1483228800},
        {"31 April is 1 May", 2023, 4, 31, 0, 0, 0, 0, 1682899200},
        {"last year accepted", 9999, 12, 31, 23, 59, 59, 0, 253402300799},
        {"month 0", 2024, 0, 1, 0, 0, 0, 0, std::nullopt},
        {"month 13", 2024, 13, 1, 0, 0, 0, 0, std::nullopt},
        {"day 0", 2024, 1, 0, 0, 0, 0, 0, std::nullopt},
        {"day 32", 2024, 1, 32, 0, 0, 0, 0, std::nullopt},
        {"hour 24", 2024, 1, 1, 24, 0, 0, 0, std::nullopt},
        {"minute 60", 2024, 1, 1, 0, 60, 0, 0, std::nullopt},
        {"second 61", 2024, 1, 1, 0, 0, 61, 0, std::nullopt},
        {"year 1969", 1969, 12, 31, 0, 0, 0, 0, std::nullopt},
        {"year 10000", 10000, 1, 1, 0, 0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            epoch_from_parts(c.year, c.month, c.day, c.hour, c.minute, c.second, true, c.offset),
            c.epoch);
    }
}

TEST(Model, EpochFromPartsInLocalTimeIgnoresTheOffsetAndChecksFields) {
    // Whatever the machine's zone, the local reading of a date is that date
    // shifted by at most a day, and the offset plays no part.
    const int64_t noon_utc = 1709208000;
    auto local = epoch_from_parts(2024, 2, 29, 12, 0, 0, false, 0);
    ASSERT_TRUE(local.has_value());
    EXPECT_LE(std::llabs(*local - noon_utc), 26 * 3600);
    // The offset must not change a local reading, but invalid fields still give none.
    EXPECT_EQ(epoch_from_parts(2024, 2, 29, 12, 0, 0, false, 600), local);
    EXPECT_EQ(epoch_from_parts(2024, 13, 1, 0, 0, 0, false, 0), std::nullopt);
}

TEST(Model, EpochFromPartsInLocalTimeAgreesWithTheCalendarFunctions) {
    // Every hour of two years, read as local time in the machine's zone: the
    // same instants mktime gives, skipped and repeated hours included.
    auto by_mktime = [](int year, int month, int day, int hour, int minute, int second) {
        return korvel_testing::calendar_seconds(false, year, month, day, hour, minute, second);
    };
    const time_t start = 1672531200;  // 2023-01-01 00:00 UTC
    // 2*366*24 hours from the start of 2023 spans 2023 and 2024. Each instant's UTC fields are
    // read as local time, so every wall-clock hour is visited, including hours the zone skips or
    // repeats. The extra 30:15 places each reading inside its hour.
    for (time_t hours = 0; hours < 2 * 366 * 24; ++hours) {
        time_t at = start + hours * 3600 + 30 * 60 + 15;
        struct tm f {};
        ASSERT_NE(gmtime_r(&at, &f), nullptr);
        EXPECT_EQ(
            epoch_from_parts(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                             static_cast<uint32_t>(f.tm_hour), static_cast<uint32_t>(f.tm_min),
                             static_cast<uint32_t>(f.tm_sec), false, 0),
            by_mktime(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec))
            << "hour " << hours;
    }
    // 31 April is 1 May, and a leap second the next minute.
    EXPECT_EQ(epoch_from_parts(2024, 4, 31, 23, 59, 60, false, 0),
              by_mktime(2024, 4, 31, 23, 59, 60));
}

TEST(Model, LocalEpochsAgreeWithTheCalendarFunctionsAcrossChangesOfOffset) {
    // Every hour (and its last minute) of two years, in zones with summer
    // time, half-hour summer time and none: a listing's many dates give the
    // instants mktime gives, skipped and repeated hours included.
    const char* const zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3",
                                 "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                                 "<-03>3<-02>,M10.3.0/0,M2.3.0/0"};
    // TZ is copied because setenv may invalidate the pointer that getenv returned. After the loop
    // it is restored, or removed if it was unset, so later tests see the machine's zone.
    const char* const before = std::getenv("TZ");
    const std::string saved = before ? before : "";
    for (const char* zone : zones) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        // One instance serves every reading in a zone, in time order, so it is called across each
        // change of offset.
        LocalEpochs epochs;
        const time_t start = 1672531200;  // 2023-01-01 00:00 UTC
        for (time_t hours = 0; hours < 2 * 366 * 24; ++hours) {
            // Readings at minute 0 and minute 59 fall on either side of each hour boundary.
            for (time_t minute : {0, 59}) {
                time_t at = start + hours * 3600 + minute * 60;
                struct tm f {};
                ASSERT_NE(gmtime_r(&at, &f), nullptr);
                const int year = f.tm_year + 1900, month = f.tm_mon + 1;
                ASSERT_EQ(epochs(year, month, f.tm_mday, static_cast<uint32_t>(f.tm_hour),
                                 static_cast<uint32_t>(f.tm_min), 0),
                          korvel_testing::calendar_seconds(false, year, month, f.tm_mday, f.tm_hour,
                                                           f.tm_min, 0))
                    << zone << ", hour " << hours;
            }
        }
        EXPECT_EQ(epochs(2024, 13, 1, 0, 0, 0), std::nullopt) << zone;
        EXPECT_EQ(epochs(1969, 12, 31, 23, 0, 0), std::nullopt) << zone;
        // An overflowing day rolls into the next month, the same way epoch_from_parts does.
        EXPECT_EQ(epochs(2024, 4, 31, 12, 0, 0), epoch_from_parts(2024, 5, 1, 12, 0, 0, false, 0))
            << zone;
    }
    if (before)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
