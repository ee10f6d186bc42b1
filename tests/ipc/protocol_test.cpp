/*
 * Tests the line protocol between client and agent. write_request must turn each Request into one
 * compact JSON object with "op" first, members in a fixed order and one trailing line feed. It
 * must refuse any text that is not valid UTF-8, with an error that says whether a path or another
 * text was at fault. read_response must parse a reply line by strict rules, turning it into a
 * Response or an error.
 */
#include "ipc/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvel_core;
using namespace korvel_core::ipc;

namespace {

TEST(RequestLine, EveryOperationIsOneCompactLineWithOpFirstAndMembersInOrder) {
    struct Case {
        const char* name;
        Request request;
        const char* line;
    };
    const Case cases[] = {
        {"list_dir",
         {Request::ListDir{"S1", "/sdcard/DCIM"}},
         R"({"op":"list_dir","serial":"S1","path":"/sdcard/DCIM"})"},
        {"pull",
         {Request::Pull{"S1", "/sdcard/a.jpg", "/t/korvel-transfer-9-0"}},
         R"({"op":"pull","serial":"S1","remote":"/sdcard/a.jpg","local":"/t/korvel-transfer-9-0"})"},
        {"push",
         {Request::Push{"S1", "/t/korvel-transfer-9-1", "/sdcard/b.txt"}},
         R"({"op":"push","serial":"S1","local":"/t/korvel-transfer-9-1","remote":"/sdcard/b.txt"})"},
        {"delete folder",
         {Request::Delete{"S1", "/sdcard/Old", true}},
         R"({"op":"delete","serial":"S1","path":"/sdcard/Old","is_dir":true})"},
        {"delete file",
         {Request::Delete{"S1", "/sdcard/x", false}},
         R"({"op":"delete","serial":"S1","path":"/sdcard/x","is_dir":false})"},
        {"mkdir",
         {Request::Mkdir{"S1", "/sdcard/New"}},
         R"({"op":"mkdir","serial":"S1","path":"/sdcard/New"})"},
        {"rename",
         {Request::Rename{"S1", "/sdcard/a", "/sdcard/Music/b"}},
         R"({"op":"rename","serial":"S1","from":"/sdcard/a","to":"/sdcard/Music/b"})"},
        {"find",
         {Request::Find{"S1", "/sdcard", "IMG"}},
         R"({"op":"find","serial":"S1","root":"/sdcard","query":"IMG"})"},
        {"invalidate", {Request::Invalidate{"S1"}}, R"({"op":"invalidate","serial":"S1"})"},
        {"change_count", {Request::ChangeCount{"S1"}}, R"({"op":"change_count","serial":"S1"})"},
        {"pull_head",
         {Request::PullHead{"S1", "/sdcard/v.mp4", "/t/k-2", 18446744073709551615ull}},
         R"({"op":"pull_head","serial":"S1","remote":"/sdcard/v.mp4","local":"/t/k-2","max_bytes":18446744073709551615})"},
        {"only required escapes; UTF-8 kept as is",
         {Request::Mkdir{"S1", "/sdcard/\xc3\xa4 \"q\"\\\n\x01/"}},
         "{\"op\":\"mkdir\",\"serial\":\"S1\",\"path\":\"/sdcard/\xc3\xa4 "
         "\\\"q\\\"\\\\\\n\\u0001/\"}"},
    };
    for (const auto& c : cases) {
        auto line = write_request(c.request);
        ASSERT_TRUE(line.ok()) << c.name << ": " << line.error().alt();
        // Each request ends with exactly one line feed.
        EXPECT_EQ(*line, std::string(c.line) + "\n") << c.name;
    }
}

// The staging path, the phone path and the rename target all count as paths. The serial and the
// find query get the wording for other text.
TEST(RequestLine, TextsThatAreNotUtf8AreRefused) {
    struct Case {
        const char* name;
        Request request;
        const char* error;
    };
    const Case cases[] = {
        {"staging path",
         {Request::Pull{"S1", "/sdcard/a", "/t/\xff"}},
         "path contains invalid UTF-8 characters"},
        {"phone path",
         {Request::Mkdir{"S1", "/sdcard/\xc3"}},
         "path contains invalid UTF-8 characters"},
        {"rename target",
         {Request::Rename{"S1", "/a", "/b\xed\xa0\x80"}},
         "path contains invalid UTF-8 characters"},
        {"serial", {Request::ChangeCount{"S\x80"}}, "text contains invalid UTF-8 characters"},
        {"query", {Request::Find{"S1", "/", "\xfe"}}, "text contains invalid UTF-8 characters"},
    };
    for (const auto& c : cases) {
        auto line = write_request(c.request);
        ASSERT_FALSE(line.ok()) << c.name;
        EXPECT_EQ(line.error().alt(), c.error) << c.name;
    }
}

// n opening brackets followed by n closing ones. Placed as a member value inside the reply object,
// nested(127) reaches a depth of 128, which is the limit.
std::string nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ReplyLine, IsReadByTheStrictRules) {
    // Entry fields in order: name, path, kind, size and an optional modified time.
    Entry photo{"a.jpg", "/sdcard/a.jpg", EntryKind::File, 12, 1700000000};
    Entry dir{"DCIM", "/sdcard/DCIM", EntryKind::Dir, 0, std::nullopt};
    struct Case {
        const char* name;
        std::string line;
        std::optional<Response> want;  // none: the line is refused
    };
    // Accepted: a missing final line feed, spaces around tokens, status as the last member, and
    // unknown members of any shape. Entries come either as objects with named members in any
    // order, extra members ignored, or as five-item arrays in Entry order. A null or missing count
    // gives an empty Count. Everything after the blank line is refused: too deep, a second value,
    // an unknown or mis-cased status, a missing or mistyped required member, a kind spelled "dir",
    // a count that is not a non-negative integer, any repeated key, truncation and invalid UTF-8.
    const Case cases[] = {
        {"done", "{\"status\":\"done\"}\n", Response{Response::Done{}}},
        {"no line feed at the end of the stream", "{\"status\":\"done\"}",
         Response{Response::Done{}}},
        {"spaces between tokens and after the value", " { \"status\" : \"done\" }  \t\n",
         Response{Response::Done{}}},
        {"status last, unknown members of any shape skipped",
         R"({"x":[1,{"y":null}],"error":"ignored","status":"done"})", Response{Response::Done{}}},
        {"entries in object and array form",
         R"({"entries":[{"kind":"File","size":12,"modified":1700000000,"name":"a.jpg","path":"/sdcard/a.jpg","extra":{}},)"
         R"(["DCIM","/sdcard/DCIM","Dir",0,null]],"status":"entries"})",
         Response{Response::Entries{{photo, dir}}}},
        {"empty listing", R"({"status":"entries","entries":[]})", Response{Response::Entries{}}},
        {"count", R"({"status":"count","count":18446744073709551615})",
         Response{Response::Count{18446744073709551615ull}}},
        {"count null", R"({"status":"count","count":null})", Response{Response::Count{}}},
        {"count missing", R"({"status":"count"})", Response{Response::Count{}}},
        {"failed", R"({"status":"failed","error":"open: MTP device X not found"})",
         Response{Response::Failed{"open: MTP device X not found"}}},
        {"nested 128 deep", R"({"status":"done","deep":)" + nested(127) + "}",
         Response{Response::Done{}}},

        {"nested 129 deep", R"({"status":"done","deep":)" + nested(128) + "}", std::nullopt},
        {"second value on the line", "{\"status\":\"done\"} {\"status\":\"done\"}\n", std::nullopt},
        {"unknown status", R"({"status":"ok"})", std::nullopt},
        {"status in the wrong case", R"({"status":"Done"})", std::nullopt},
        {"no status", R"({"count":1})", std::nullopt},
        {"entries missing", R"({"status":"entries"})", std::nullopt},
        {"entries not an array", R"({"status":"entries","entries":{}})", std::nullopt},
        {"an unreadable entry", R"({"status":"entries","entries":[["a","/a","dir",0,null]]})",
         std::nullopt},
        {"error missing", R"({"status":"failed"})", std::nullopt},
        {"error not a string", R"({"status":"failed","error":5})", std::nullopt},
        {"count as a string", R"({"status":"count","count":"5"})", std::nullopt},
        {"count negative", R"({"status":"count","count":-1})", std::nullopt},
        {"count with a fraction", R"({"status":"count","count":1.0})", std::nullopt},
        {"status twice", R"({"status":"done","status":"done"})", std::nullopt},
        {"unknown member twice", R"({"status":"done","x":1,"x":1})", std::nullopt},
        {"not an object", R"(["status","done"])", std::nullopt},
        {"a bare line feed", "\n", std::nullopt},
        {"truncated", R"({"status":"do)", std::nullopt},
        {"invalid UTF-8", "{\"status\":\"done\",\"x\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_response(c.line);
        if (!c.want) {
            EXPECT_FALSE(got.ok()) << c.name;
            continue;
        }
        // The streamed message is evaluated only when the assertion fails, so error() is never
        // called on a successful result.
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().alt();
        EXPECT_TRUE(*got == *c.want) << c.name;
    }
}

}  // namespace
