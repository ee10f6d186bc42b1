/*
 * Tests reading directory entries out of parsed JSON. A small helper parses text and hands the
 * document to read_entry. A table then checks each accepted shape, an object with its members in
 * any order or an array of five values, and the error text of each rejected one. A second test
 * reads a whole list through read_entries, which must stop at the first bad element and name its
 * index. Errors are matched as substrings of the joined chain from alt(), so each case pins only
 * the words it is about.
 */
#include "lib/entry_json.hpp"

#include <gtest/gtest.h>

using namespace korvel_core;

namespace {

// Folds both ways to fail, unparsable text and a parsed document that is no entry, into one
// Result, so the table can treat them alike.
Result<Entry> read(const std::string& text) {
    auto doc = parse_json(text);
    if (!doc.ok()) return std::move(doc).error();
    return read_entry(*doc);
}

TEST(EntryJson, ReadsOneEntry) {
    // The fields run name, path, kind, size, modified; undated differs only in having no
    // modification time, which is what a null or missing "modified" must give.
    const Entry photo{"a.jpg", "/sdcard/a.jpg", EntryKind::File, 1234, 1700000000};
    Entry undated = photo;
    undated.modified.reset();

    struct Case {
        const char* name;
        std::string json;
        std::optional<Entry> entry;  // none: unreadable
        // Looked at only when entry is empty, and then as a part of alt(), not the whole message.
        std::string error_part;
    };
    // The bounds are exact: 18446744073709551615 is UINT64_MAX and is accepted as a size, while
    // one more is refused; 9223372036854775808 is one past INT64_MAX, so "modified" refuses it.
    // Kind names match case by case, so "dir" is unknown.
    const Case cases[] = {
        {"object",
         R"({"name":"a.jpg","path":"/sdcard/a.jpg","kind":"File","size":1234,"modified":1700000000})",
         photo, ""},
        {"members in another order, with white space",
         R"({ "modified": 1700000000, "size": 1234, "kind": "File", "path": "/sdcard/a.jpg", "name": "a.jpg" })",
         photo, ""},
        {"unknown member of any value is skipped",
         R"({"name":"a.jpg","extra":{"deep":[1,{"x":null}]},"path":"/sdcard/a.jpg","kind":"File","size":1234,"modified":1700000000})",
         photo, ""},
        {"modified null",
         R"({"name":"a.jpg","path":"/sdcard/a.jpg","kind":"File","size":1234,"modified":null})",
         undated, ""},
        {"modified missing", R"({"name":"a.jpg","path":"/sdcard/a.jpg","kind":"File","size":1234})",
         undated, ""},
        {"negative modified and the largest size",
         R"({"name":"d","path":"/d","kind":"Dir","size":18446744073709551615,"modified":-5})",
         Entry{"d", "/d", EntryKind::Dir, UINT64_MAX, -5}, ""},
        {"every kind text", R"({"name":"l","path":"/l","kind":"Symlink","size":0})",
         Entry{"l", "/l", EntryKind::Symlink, 0, std::nullopt}, ""},
        {"kind Other", R"({"name":"o","path":"/o","kind":"Other","size":0})",
         Entry{"o", "/o", EntryKind::Other, 0, std::nullopt}, ""},
        {"array form", R"(["a.jpg","/sdcard/a.jpg","File",1234,1700000000])", photo, ""},
        {"array form with null modified", R"(["a.jpg","/sdcard/a.jpg","File",1234,null])", undated,
         ""},

        {"kind in lower case", R"({"name":"d","path":"/d","kind":"dir","size":0})", std::nullopt,
         "unknown entry kind \"dir\""},
        {"size -1", R"({"name":"a","path":"/a","kind":"File","size":-1})", std::nullopt,
         "\"size\": expected an unsigned integer, found a negative integer"},
        {"size 1.5", R"({"name":"a","path":"/a","kind":"File","size":1.5})", std::nullopt,
         "\"size\": expected an unsigned integer"},
        {"size with exponent", R"({"name":"a","path":"/a","kind":"File","size":1e3})", std::nullopt,
         "\"size\": expected an unsigned integer"},
        {"size as a string", R"({"name":"a","path":"/a","kind":"File","size":"1"})", std::nullopt,
         "found a string"},
        {"size above 64 bits",
         R"({"name":"a","path":"/a","kind":"File","size":18446744073709551616})", std::nullopt,
         "\"size\": expected an unsigned integer"},
        {"modified with a fraction",
         R"({"name":"a","path":"/a","kind":"File","size":1,"modified":1.0})", std::nullopt,
         "\"modified\": expected an integer"},
        {"modified above signed 64 bits",
         R"({"name":"a","path":"/a","kind":"File","size":1,"modified":9223372036854775808})",
         std::nullopt, "does not fit"},
        {"repeated name", R"({"name":"a","name":"b","path":"/a","kind":"File","size":1})",
         std::nullopt, "duplicate member \"name\""},
        {"missing path", R"({"name":"a","kind":"File","size":1})", std::nullopt,
         "missing \"path\""},
        {"missing size", R"({"name":"a","path":"/a","kind":"File"})", std::nullopt,
         "missing \"size\""},
        {"name of the wrong case is not name", R"({"Name":"a","path":"/a","kind":"File","size":1})",
         std::nullopt, "missing \"name\""},
        {"array of four", R"(["a","/a","File",1])", std::nullopt, "4 values instead of 5"},
        {"array of six", R"(["a","/a","File",1,null,0])", std::nullopt, "6 values instead of 5"},
        {"array with a bad size", R"(["a","/a","File",-1,null])", std::nullopt,
         "size: expected an unsigned integer"},
        {"neither object nor array", R"("a.jpg")", std::nullopt,
         "entry: expected an object, found a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.json);
        // Asserting first keeps a failed result from being dereferenced below; on a mismatch the
        // stream shows the whole error chain.
        ASSERT_EQ(r.ok(), c.entry.has_value()) << (r.ok() ? "" : r.error().alt());
        if (r.ok()) {
            EXPECT_EQ(*r, *c.entry);
        } else {
            EXPECT_NE(r.error().alt().find(c.error_part), std::string::npos) << r.error().alt();
        }
    }
}

TEST(EntryJson, ReadsAListAndNamesTheFirstBadEntry) {
    // Mixes the array and the object forms in one list; the object leaves out "modified".
    auto good =
        parse_json(R"([["b","/b","Dir",0,null],{"name":"a","path":"/a","kind":"File","size":3}])");
    ASSERT_TRUE(good.ok());
    auto list = read_entries(*good);
    ASSERT_TRUE(list.ok()) << list.error().alt();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].kind, EntryKind::Dir);
    EXPECT_EQ((*list)[1].size, 3u);

    auto bad =
        parse_json(R"([["b","/b","Dir",0,null],{"name":"a","path":"/a","kind":"file","size":3}])");
    ASSERT_TRUE(bad.ok());
    auto err = read_entries(*bad);
    ASSERT_FALSE(err.ok());
    // Only the second element, index 1, is bad, so the prefix "entry 1" shows the index being
    // added as context before the reason.
    EXPECT_EQ(err.error().alt(), "entry 1: unknown entry kind \"file\"");

    // An object is not a list and is refused, while an empty array gives an empty list rather than
    // an error.
    EXPECT_FALSE(read_entries(Json::object()).ok());
    EXPECT_TRUE(read_entries(Json::array())->empty());
}

}  // namespace
