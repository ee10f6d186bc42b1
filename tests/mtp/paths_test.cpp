/*
 * Checks the path helpers by their results. normalize turns a phone path into a cache key: it
 * collapses the leading slashes, drops one leading sdcard component and trims trailing slashes, so
 * "/sdcard//DCIM" becomes "/DCIM". file_name takes the last component or fails. PathCache maps
 * keys to handles, tells whether any key still leads to a handle, and forgets a key together with
 * every key below it.
 */
#include "mtp/paths.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mtp/path_cache.hpp"

using namespace korvel_core::mtp;

TEST(Paths, Normalize) {
    struct Case {
        const char* behaviour;
        std::string path;
        std::string key;
    } cases[] = {
        {"the sdcard folder is the root", "/sdcard", ""},
        {"the root", "/", ""},
        {"the bare word", "sdcard", ""},
        {"empty", "", ""},
        {"only slashes", "///", ""},
        {"sdcard and its trailing slash", "/sdcard/", ""},
        {"below sdcard", "/sdcard/DCIM/", "/DCIM"},
        {"without sdcard", "/DCIM", "/DCIM"},
        {"one sdcard component is removed", "/sdcard/sdcard/x", "/sdcard/x"},
        {"slashes after sdcard are trimmed", "/sdcard//DCIM", "/DCIM"},
        {"a longer first component stays", "/sdcard1/x", "/sdcard1/x"},
        {"case counts", "/SDCARD/x", "/SDCARD/x"},
        {"inner doubled slashes stay", "//a//b//", "/a//b"},
        {"sdcard further down stays", "/DCIM/sdcard", "/DCIM/sdcard"},
    };
    // Each row streams its behaviour into the failure message, so a failing row names itself.
    for (const Case& c : cases) EXPECT_EQ(normalize(c.path), c.key) << c.behaviour;
}

TEST(Paths, FileName) {
    struct Case {
        const char* behaviour;
        std::string path;
        std::optional<std::string> name;  // none: "invalid path <path>"
    } cases[] = {
        {"last component", "/sdcard/DCIM/a.jpg", "a.jpg"},
        {"trailing slashes dropped", "/sdcard/DCIM//", "DCIM"},
        {"a bare name", "a.jpg", "a.jpg"},
        {"the root has none", "/", std::nullopt},
        {"empty has none", "", std::nullopt},
    };
    // A row without a name expects an error instead, and its message quotes the path as given.
    for (const Case& c : cases) {
        auto r = file_name(c.path);
        if (c.name) {
            ASSERT_TRUE(r.ok()) << c.behaviour;
            EXPECT_EQ(*r, *c.name) << c.behaviour;
        } else {
            ASSERT_FALSE(r.ok()) << c.behaviour;
            EXPECT_EQ(r.error().message(), "invalid path " + c.path) << c.behaviour;
        }
    }
}

TEST(PathCache, KnowsWhichHandlesItsKeysLeadToAndForgetsWholeSubtrees) {
    PathCache paths;
    paths.remember("/a", 1);
    paths.remember("/a/x", 2);
    paths.remember("/a-b", 3);  // between "/a" and "/a/" in order
    paths.remember("/ab", 4);
    paths.remember("/b", 2);
    paths.remember("/a/x", 5);  // the key now leads elsewhere
    EXPECT_TRUE(paths.leads_to(2)) << "/b still leads to 2";
    // Moving "/b" to 6 takes away the last key for handle 2, so leads_to must account for every
    // key of a handle, not only the one written last.
    paths.remember("/b", 6);
    EXPECT_FALSE(paths.leads_to(2));
    EXPECT_TRUE(paths.leads_to(5));

    // The trailing slash still removes "/a" itself along with "/a/x". "/a-b" and "/ab" only share
    // the prefix "/a", so they stay.
    paths.forget("/a/");
    EXPECT_EQ(paths.entries(),
              (std::map<std::string, uint32_t>{{"/a-b", 3}, {"/ab", 4}, {"/b", 6}}));
    EXPECT_FALSE(paths.leads_to(1));
    EXPECT_FALSE(paths.leads_to(5));
    EXPECT_TRUE(paths.leads_to(3));
    // Every key lies below the root, so the cache ends empty.
    paths.forget("/");
    EXPECT_TRUE(paths.entries().empty());
    EXPECT_FALSE(paths.leads_to(6));
}
