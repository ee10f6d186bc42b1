/*
 * Checks the MTP dataset parsers and encoders against byte buffers built by hand: property lists,
 * 32-bit arrays, PTP strings, ObjectInfo, date-time text, and a Child built from four property
 * maps. The Writer builds every input in little-endian order without calling the parsers, so a
 * shared mistake cannot hide itself. Each test is a table of cases, and each case's behaviour text
 * is streamed into the failure message. A parser's result is compared whole, and std::nullopt
 * stands for "unparseable".
 */
#include "mtp/datasets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "testing/lib/calendar.hpp"

using namespace korvel_core::mtp;
using Bytes = std::vector<uint8_t>;

namespace {

// Little builders for the datasets, written apart from the parsers.
struct Writer {
    // The bytes built so far; every helper appends to it and returns *this, so calls chain and
    // `.b` ends the chain.
    Bytes b;
    Writer& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Integers are written low byte first, so u16(0xBEEF) appends EF BE; u32 and u64 are built the
    // same way from their low and high halves.
    Writer& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Writer& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Writer& u64(uint64_t v) { return u32(v & 0xFFFFFFFF).u32(v >> 32); }
    // An ASCII PTP string with its terminating NUL.
    Writer& str(const std::string& s) {
        // The empty string is only a zero count byte, with no NUL unit after it, which matches
        // what encode_ptp_string("") must produce.
        if (s.empty()) return u8(0);
        // The count includes the NUL: "ab" gives 3, 'a', 0, 'b', 0, 0, 0. Each char is widened to
        // one 16-bit unit, so only ASCII text comes out right.
        u8(static_cast<uint8_t>(s.size() + 1));
        for (char c : s) u16(static_cast<uint8_t>(c));
        return u16(0);
    }
    // Writes a raw count and exactly these units, with no NUL added, so tests can build strings
    // without a terminator or with lone surrogates.
    Writer& units(std::vector<uint16_t> us) {
        u8(static_cast<uint8_t>(us.size()));
        for (uint16_t u : us) u16(u);
        return *this;
    }
    // Element header: a 32-bit handle, the fixed 16-bit code 0xDC07, then the 16-bit data type;
    // the caller appends the value itself.
    Writer& element(uint32_t handle, uint16_t type) { return u32(handle).u16(0xDC07).u16(type); }
};

// Builds an ObjectInfo dataset with the format at byte 4 and the size at byte 8, then 52 fixed
// bytes (14 + 24 + 14) before the file name. Tests that resize to 52 cut it down to exactly the
// fixed part.
Bytes object_info(uint16_t format, uint32_t size, const std::string& name,
                  const std::string& capture, const std::string& modified) {
    Writer w;
    w.u32(0x10001).u16(format).u16(0).u32(size).u16(0);
    for (int i = 0; i < 6; ++i) w.u32(0);
    w.u32(0).u16(0).u32(0).u32(0);
    // The four trailing strings are the name, the capture date, the modification date and an empty
    // one.
    return w.str(name).str(capture).str(modified).str("").b;
}

// Seconds of a calendar time in UTC, or in local time.
int64_t at(bool in_utc, int y, int mo, int d, int h, int mi, int s) {
    // Both wrappers pass through here, so expected values are written as calendar times instead of
    // raw epoch seconds.
    return korvel_testing::calendar_seconds(in_utc, y, mo, d, h, mi, s);
}
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    return at(true, y, mo, d, h, mi, s);
}
int64_t local(int y, int mo, int d, int h, int mi, int s) {
    return at(false, y, mo, d, h, mi, s);
}

}  // namespace

TEST(Datasets, PropListValues) {
    using V = PropValue;
    // A null map means parse_prop_list must reject the whole list. The cases show that values are
    // widened unsigned, that a later duplicate handle overwrites an earlier one, and that a count
    // of zero ignores whatever bytes follow.
    struct Case {
        const char* behaviour;
        Bytes bytes;
        std::optional<PropMap> map;
    } cases[] = {
        {"INT8 -1 is zero-extended to 255", Writer().u32(1).element(7, 0x0001).u8(0xFF).b,
         PropMap{{7, V::Int(255)}}},
        {"every integer width",
         Writer()
             .u32(4)
             .element(1, 0x0004)
             .u16(0xBEEF)
             .element(2, 0x0005)
             .u32(0xFFFFFFFF)
             .element(3, 0x0008)
             .u64(5000000000ull)
             .element(4, 0x0002)
             .u8(9)
             .b,
         PropMap{{1, V::Int(0xBEEF)},
                 {2, V::Int(0xFFFFFFFF)},
                 {3, V::Int(5000000000ull)},
                 {4, V::Int(9)}}},
        {"strings, the empty one too",
         Writer().u32(2).element(1, 0xFFFF).str("a.jpg").element(2, 0xFFFF).str("").b,
         PropMap{{1, V::Str("a.jpg")}, {2, V::Str("")}}},
        {"a repeated handle keeps its last value",
         Writer().u32(2).element(1, 0x0006).u32(1).element(1, 0x0006).u32(2).b,
         PropMap{{1, V::Int(2)}}},
        {"bytes after the last element are ignored", Writer().u32(0).u32(99).b, PropMap{}},
        {"a 128-bit value is unparseable", Writer().u32(1).element(1, 0x0009).u64(0).u64(0).b,
         std::nullopt},
        {"an array value is unparseable", Writer().u32(1).element(1, 0x4006).u32(0).b,
         std::nullopt},
        {"an undefined type is unparseable", Writer().u32(1).element(1, 0x0000).u32(0).b,
         std::nullopt},
        {"a value cut short", Writer().u32(1).element(1, 0x0006).u16(1).b, std::nullopt},
        {"an element header cut short", Writer().u32(1).u32(1).u16(0xDC07).u8(6).b, std::nullopt},
        {"a string running past the end", Writer().u32(1).element(1, 0xFFFF).u8(5).u16('a').b,
         std::nullopt},
        {"fewer elements than counted", Writer().u32(3).element(1, 0x0002).u8(1).b, std::nullopt},
        {"no count at all", Bytes{1, 0, 0}, std::nullopt},
        // The count must not size memory up front: four billion map slots
        // would not fit, and the answer is simply unparseable.
        {"a huge count over a short list", Writer().u32(0xFFFFFFFF).element(1, 0x0002).u8(1).b,
         std::nullopt},
    };
    // Each case runs on its own; a failure prints its behaviour text and the loop goes on.
    for (const Case& c : cases) EXPECT_EQ(parse_prop_list(c.bytes), c.map) << c.behaviour;
}

// A phone picks the handles. Handles that are all multiples of the bucket
// count the parser sizes its table to would share one bucket under an
// identity hash, and each of the tens of thousands of look-ups of a folder
// listing would walk all of them.
TEST(Datasets, PropListHandlesAPhoneAimsAtOneBucketSpreadOut) {
    // Sixty thousand elements make a single overloaded bucket cost enough to show up, since every
    // look-up would walk it.
    constexpr uint32_t kCount = 60000;
    PropMap sized;
    sized.reserve(kCount);
    // Whatever bucket count this standard library picks for a map reserved to kCount, the handles
    // below are all multiples of it.
    const auto buckets = static_cast<uint32_t>(sized.bucket_count());
    Writer w;
    w.u32(kCount);
    // Handle k·buckets is congruent to 0 modulo the bucket count, so an identity hash would send
    // every element to bucket 0.
    for (uint32_t k = 1; k <= kCount; ++k) w.element(k * buckets, 0x0002).u8(1);
    std::optional<PropMap> map = parse_prop_list(w.b);
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->size(), kCount);
    size_t fullest = 0;
    for (size_t b = 0; b < map->bucket_count(); ++b)
        fullest = std::max(fullest, map->bucket_size(b));
    // Under 32 in the fullest bucket shows the handles were spread out, not chained together.
    EXPECT_LT(fullest, 32u);
    // The last handle written still reads back with its value, so spreading the keys lost none of
    // them.
    EXPECT_EQ(map->at(kCount * buckets), PropValue::Int(1));
}

// parse_u32_array never fails. It reads as many values as both the count and the bytes allow, so a
// count of 0xFFFFFFFF over 8 bytes of data yields {1, 2}, and fewer than 4 bytes yield an empty
// array.
TEST(Datasets, U32ArrayTakesWhatFits) {
    struct Case {
        const char* behaviour;
        Bytes bytes;
        std::vector<uint32_t> values;
    } cases[] = {
        {"a whole array", Writer().u32(2).u32(0x10001).u32(0x20001).b, {0x10001, 0x20001}},
        {"empty", Writer().u32(0).b, {}},
        {"a huge count in a 12-byte reply", Writer().u32(0xFFFFFFFF).u32(1).u32(2).b, {1, 2}},
        {"a trailing partial value is dropped", Writer().u32(2).u32(1).u16(2).b, {1}},
        {"extra values beyond the count are ignored", Writer().u32(1).u32(1).u32(2).b, {1}},
        {"too short for a count", Bytes{1, 0}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_u32_array(c.bytes), c.values) << c.behaviour;
}

TEST(Datasets, PtpStringsDecode) {
    struct Case {
        const char* behaviour;
        Bytes bytes;
        // The offset of the count byte; the ASCII case puts one junk byte first and reads from 1.
        size_t pos;
        // The cases show that the decoder keeps the first count−1 units whatever the last one is:
        // count 2 over 'a','b' gives "a", and a NUL among the kept units stays. Lone surrogates
        // become U+FFFD (EF BF BD in UTF-8), and a count that runs past the data gives nullopt.
        std::optional<std::string> text;
    } cases[] = {
        {"count 0 is empty", Bytes{0}, 0, ""},
        {"count 1 holds only the NUL", Writer().units({0}).b, 0, ""},
        {"ASCII", Writer().u8(0xEE).str("abc").b, 1, "abc"},
        {"the terminating NUL is not needed", Writer().units({'a', 'b'}).b, 0, "a"},
        {"a NUL inside stays", Writer().units({'a', 0, 'b', 0}).b, 0, std::string("a\0b", 3)},
        {"a surrogate pair", Writer().units({0xD83D, 0xDE00, 0}).b, 0, "\xF0\x9F\x98\x80"},
        {"an unpaired surrogate becomes U+FFFD", Writer().units({'x', 0xDC00, 'y', 0}).b, 0,
         "x\xEF\xBF\xBDy"},
        {"a high surrogate at the end", Writer().units({0xD83D, 0}).b, 0, "\xEF\xBF\xBD"},
        {"non-ASCII BMP", Writer().units({0x00E9, 0x4E2D, 0}).b, 0, "\xC3\xA9\xE4\xB8\xAD"},
        {"count 10 with data for 2 units", Writer().u8(10).u16('a').u16('b').b, 0, std::nullopt},
        {"no count byte", Bytes{}, 0, std::nullopt},
        {"position past the end", Bytes{0}, 1, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ptp_string(c.bytes, c.pos), c.text) << c.behaviour;
}

// encode_ptp_string returns a result with ok(), value() and error(). A character outside the BMP
// costs two units, so one such character gives count 3 with the NUL.
TEST(Datasets, PtpStringsEncode) {
    struct Case {
        const char* behaviour;
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"empty is one zero byte", "", {0}},
        {"ASCII with its NUL", "ab", {3, 'a', 0, 'b', 0, 0, 0}},
        {"a character beyond the BMP is a pair",
         "\xF0\x9F\x98\x80",
         {3, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
        {"ill-formed UTF-8 becomes U+FFFD", "\xFF", {2, 0xFD, 0xFF, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode_ptp_string(c.text).value(), c.bytes) << c.behaviour;

    // The longest name fits whole; one unit more is refused, never cut
    // (a cut name would be another file's).
    Bytes longest = encode_ptp_string(std::string(254, 'x')).value();
    // 254 'x' plus the NUL is 255 units, so 1 count byte + 510 bytes = 511 bytes, and the count
    // byte holds 255.
    ASSERT_EQ(longest.size(), 1u + 2 * 255);
    EXPECT_EQ(longest[0], 255);
    // The unit at index 253 (the last 'x') starts at byte 1 + 2·253 = 507, and the NUL at byte
    // 509.
    EXPECT_EQ(longest[1 + 2 * 253], 'x');
    EXPECT_EQ(longest[1 + 2 * 254], 0) << "the 255th unit is the NUL";
    // ptp_string_units counts UTF-16 units without the NUL, which is why the limit in the message
    // below is 254.
    EXPECT_EQ(ptp_string_units(std::string(254, 'x')), 254u);
    // 253 'x' plus a character outside the BMP is 255 units. It is refused whole instead of being
    // trimmed to 253 and so dropping half of a pair.
    struct Long {
        const char* behaviour;
        std::string text;
        size_t units;
    } too_long[] = {
        {"255 units", std::string(255, 'x'), 255},
        {"a pair that would be split", std::string(253, 'x') + "\xF0\x9F\x98\x80", 255},
    };
    for (const Long& c : too_long) {
        auto refused = encode_ptp_string(c.text);
        ASSERT_FALSE(refused.ok()) << c.behaviour;
        // The message quotes the text as given and the unit count that was computed.
        EXPECT_EQ(refused.error().message(), "“" + c.text + "” is too long for the phone (" +
                                                 std::to_string(c.units) +
                                                 " UTF-16 units; at most 254)")
            << c.behaviour;
    }

    // The name mixes a two-byte and a four-byte UTF-8 sequence, so the round trip goes through
    // both the BMP path and the surrogate-pair path.
    std::string name = "Caf\xC3\xA9 \xF0\x9F\x98\x80.jpg";
    EXPECT_EQ(parse_ptp_string(encode_ptp_string(name).value(), 0), name);
}

TEST(Datasets, ObjectInfo) {
    // Only the modification date reaches the Child: the expected time is 12:00 UTC from the
    // Z-suffixed field, not the 10:00 capture date.
    Bytes full = object_info(0x3801, 123456, "IMG_1.jpg", "20240131T100000", "20240131T120000Z");
    Bytes no_date = object_info(0x3001, 0, "DCIM", "", "");
    Bytes huge = object_info(0x3000, 0xFFFFFFFF, "big.mkv", "", "20240131T120000.7Z");
    // Thirteen digits before the Z do not fit the date layout, so the date is dropped while the
    // rest still parses.
    Bytes bad_date = object_info(0x3000, 1, "x", "", "2024013112000Z");
    Bytes truncated_name = object_info(0x3000, 5, "", "", "");
    // Cuts to the fixed part, then appends a name with count 10 but only two units of data: the
    // name is unreadable, yet the size 5 is still reported.
    truncated_name.resize(52);
    truncated_name.insert(truncated_name.end(), {10, 'a', 0, 'b', 0});
    Bytes no_capture = object_info(0x3000, 2, "y", "", "");
    // Name "y" is a count byte plus two units, 5 bytes; the data stops there, so the name is read
    // and no date is found.
    no_capture.resize(52 + 5);  // name "y" only, nothing after it

    struct Case {
        const char* behaviour;
        Bytes bytes;
        Child child;
    } cases[] = {
        {"a file with its modification date", full,
         Child{9, "IMG_1.jpg", false, 123456, utc(2024, 1, 31, 12, 0, 0)}},
        {"a folder without dates", no_date, Child{9, "DCIM", true, 0, std::nullopt}},
        {"the 32-bit size is widened as it is", huge,
         Child{9, "big.mkv", false, 0xFFFFFFFF, utc(2024, 1, 31, 12, 0, 0)}},
        {"an unreadable date is none", bad_date, Child{9, "x", false, 1, std::nullopt}},
        {"53 bytes are unknown", Bytes(53, 0), Child{9, "<unknown>", false, 0, std::nullopt}},
        {"a file name running past the end is unnamed", truncated_name,
         Child{9, "<unnamed>", false, 5, std::nullopt}},
        {"data ending after the name has no date", no_capture,
         Child{9, "y", false, 2, std::nullopt}},
    };
    // Every case is parsed as handle 9, and the Child must carry that handle back.
    for (const Case& c : cases) EXPECT_EQ(parse_object_info(9, c.bytes), c.child) << c.behaviour;
}

// parse_mtp_datetime turns the MTP date text into epoch seconds. Tenths are dropped, second 60
// rolls over, and a zone is subtracted: 12:00 at +0130 is 10:30 UTC, while -2359 gives 11:59 on
// the next day. A zone must be a sign and exactly four digits with hours below 24 and minutes
// below 60, and nothing may follow it. Any text after Z is ignored. Without a zone the time is
// local, and a result at the epoch itself counts as none.
TEST(Datasets, MtpDateTimes) {
    struct Case {
        const char* behaviour;
        std::string text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"UTC with a leap second", "20240131T235960Z", utc(2024, 2, 1, 0, 0, 0)},
        {"tenths and a zone east of UTC", "20240131T120000.5+0130", utc(2024, 1, 31, 10, 30, 0)},
        {"a zone west of UTC", "20240131T120000-0130", utc(2024, 1, 31, 13, 30, 0)},
        {"several tenths digits before Z", "20240131T120000.123Z", utc(2024, 1, 31, 12, 0, 0)},
        {"anything after Z is ignored", "20240131T120000Zjunk", utc(2024, 1, 31, 12, 0, 0)},
        {"no zone is local time", "20240131T120000", local(2024, 1, 31, 12, 0, 0)},
        {"tenths alone are local time", "20240131T120000.0", local(2024, 1, 31, 12, 0, 0)},
        {"a blank in place of the T", "20240131 120000Z", std::nullopt},
        {"an X after the seconds", "20240131T120000X", std::nullopt},
        {"a zone without minutes", "20240131T120000+01", std::nullopt},
        {"the widest zones", "20240131T120000-2359", utc(2024, 2, 1, 11, 59, 0)},
        {"signs inside the zone's fields", "20240131T120000+-1-3", std::nullopt},
        {"a sign before the zone's minutes", "20240131T120000+01-3", std::nullopt},
        {"zone hours out of range", "20240131T120000+2400", std::nullopt},
        {"zone minutes out of range", "20240131T120000+0060", std::nullopt},
        {"an absurd zone", "20240131T120000+9999", std::nullopt},
        {"a blank in the zone", "20240131T120000+ 130", std::nullopt},
        {"a fifth zone digit", "20240131T120000+01300", std::nullopt},
        {"text after the zone", "20240131T120000+0130Z", std::nullopt},
        {"cut before the seconds", "20240131T1200", std::nullopt},
        {"a letter in a field", "2024013aT120000Z", std::nullopt},
        {"month 13", "20241331T120000Z", std::nullopt},
        {"hour 24", "20240131T240000Z", std::nullopt},
        {"the first second of 1970 is none", "19700101T000000Z", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_mtp_datetime(c.text), c.seconds) << c.behaviour;
}

TEST(Datasets, ChildFromProps) {
    using V = PropValue;
    // Handle 2 has an integer name and handle 3 has a format but no name; the failing cases below
    // use these.
    const PropMap names{{1, V::Str("a.jpg")}, {2, V::Int(5)}};
    const PropMap formats{{1, V::Int(0x3801)}, {3, V::Int(0x3001)}};
    const PropMap sizes{{1, V::Int(42)}};
    const PropMap dates{{1, V::Str("20240131T120000Z")}};
    struct Case {
        const char* behaviour;
        uint32_t handle;
        PropMap names, formats, sizes, dates;
        std::optional<Child> child;
    } cases[] = {
        {"all four properties", 1, names, formats, sizes, dates,
         Child{1, "a.jpg", false, 42, utc(2024, 1, 31, 12, 0, 0)}},
        {"Association is a folder",
         1,
         names,
         {{1, V::Int(0x3001)}},
         sizes,
         {},
         Child{1, "a.jpg", true, 42, std::nullopt}},
        {"a text format is a file",
         1,
         names,
         {{1, V::Str("x")}},
         sizes,
         {},
         Child{1, "a.jpg", false, 42, std::nullopt}},
        {"a missing date is none",
         1,
         names,
         formats,
         sizes,
         {},
         Child{1, "a.jpg", false, 42, std::nullopt}},
        {"an integer date is none",
         1,
         names,
         formats,
         sizes,
         {{1, V::Int(3)}},
         Child{1, "a.jpg", false, 42, std::nullopt}},
        {"an unreadable date is none",
         1,
         names,
         formats,
         sizes,
         {{1, V::Str("soon")}},
         Child{1, "a.jpg", false, 42, std::nullopt}},
        {"no name", 3, names, formats, sizes, dates, std::nullopt},
        {"an integer name", 2, names, {{2, V::Int(0)}}, {{2, V::Int(0)}}, {}, std::nullopt},
        {"no format", 1, names, {}, sizes, dates, std::nullopt},
        {"no size", 1, names, formats, {}, dates, std::nullopt},
        {"a text size", 1, names, formats, {{1, V::Str("42")}}, dates, std::nullopt},
    };
    // Not a const reference: from_props takes the names map mutably, and the check below shows it
    // uses up the entry it reads.
    for (Case& c : cases) {
        EXPECT_EQ(Child::from_props(c.handle, c.names, c.formats, c.sizes, c.dates), c.child)
            << c.behaviour;
    }

    PropMap taken = names;
    // A text format counts as a file and only a missing name, format or size, or the wrong kind of
    // value, makes the result empty; a bad or missing date only drops the date.
    ASSERT_TRUE(Child::from_props(1, taken, formats, sizes, dates).has_value());
    // After a successful call, handle 1's name is gone from `taken`, so a second call for that
    // handle finds no name and fails.
    EXPECT_FALSE(Child::from_props(1, taken, formats, sizes, dates).has_value())
        << "a handle listed twice finds its name already taken";
}
