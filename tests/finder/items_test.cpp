// Items built from the agent's entries, the item cache, and change stamps.
#include "finder/extension/items.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "finder/extension/item_cache.hpp"
#include "testing/provider/provider_rig.hpp"

namespace {

using korvel_core::Json;
using korvel_finder::ingest;
using korvel_finder::ingestSearch;
using korvel_finder::ItemCache;
using korvel_finder::PLItem;
using korvel_testing::ProviderRig;

std::vector<Json> entries(const char* text) {
    return Json::parse(text).get<std::vector<Json>>();
}

// Each case ingests a single entry listed under container path /p with root /sdcard, so /p is
// never the root and every item's parent is the container path. The expectations show a kind of
// exactly "Dir" as the only folder, a non-numeric size as 0, and sizes and times clamped to
// INT64_MAX.
TEST(Items, EntriesBecomeItemsWithTheirValues) {
    struct Case {
        const char* behaviour;
        const char* entry;
        bool folder;
        int64_t size;
        std::optional<double> modified;
        std::string stamp;
        std::string version;
        std::string type;
    } cases[] = {
        {"a picture",
         R"({"name":"a.jpg","path":"/p/a.jpg","kind":"File","size":512,"modified":90.9})", false,
         512, 90.9, "f|512|90|a.jpg", "512-90", "public.jpeg"},
        {"a folder whatever its name",
         R"({"name":"DCIM.jpg","path":"/p/DCIM.jpg","kind":"Dir","size":4096})", true, 4096,
         std::nullopt, "d|4096|0|DCIM.jpg", "4096-0", "public.folder"},
        {"kind in lower case is a file", R"({"name":"d","path":"/p/d","kind":"dir"})", false, 0,
         std::nullopt, "f|0|0|d", "0-0", "public.data"},
        {"a symlink is a file", R"({"name":"l","path":"/p/l","kind":"Symlink","size":3})", false, 3,
         std::nullopt, "f|3|0|l", "3-0", "public.data"},
        {"the last extension counts", R"({"name":"x.tar.gz","path":"/p/x.tar.gz","kind":"File"})",
         false, 0, std::nullopt, "f|0|0|x.tar.gz", "0-0", "org.gnu.gnu-zip-archive"},
        {"an unknown extension is data", R"({"name":"x.qqq","path":"/p/x.qqq","kind":"File"})",
         false, 0, std::nullopt, "f|0|0|x.qqq", "0-0", "public.data"},
        {"a size as text is 0", R"({"name":"s","path":"/p/s","size":"12"})", false, 0, std::nullopt,
         "f|0|0|s", "0-0", "public.data"},
        {"a size with a fraction is truncated", R"({"name":"s","path":"/p/s","size":12.7})", false,
         12, std::nullopt, "f|12|0|s", "12-0", "public.data"},
        {"a size beyond 64 bits is clamped",
         R"({"name":"s","path":"/p/s","size":18446744073709551615})", false, INT64_MAX,
         std::nullopt, "f|9223372036854775807|0|s", "9223372036854775807-0", "public.data"},
        {"a huge float size is clamped", R"({"name":"s","path":"/p/s","size":1e300})", false,
         INT64_MAX, std::nullopt, "f|9223372036854775807|0|s", "9223372036854775807-0",
         "public.data"},
        {"a negative size stays", R"({"name":"s","path":"/p/s","size":-5})", false, -5,
         std::nullopt, "f|-5|0|s", "-5-0", "public.data"},
        {"a time of null is none", R"({"name":"t","path":"/p/t","modified":null})", false, 0,
         std::nullopt, "f|0|0|t", "0-0", "public.data"},
        {"a time as text is none", R"({"name":"t","path":"/p/t","modified":"90"})", false, 0,
         std::nullopt, "f|0|0|t", "0-0", "public.data"},
        {"a time before 1970 truncates toward zero",
         R"({"name":"t","path":"/p/t","modified":-1.5})", false, 0, -1.5, "f|0|-1|t", "0--1",
         "public.data"},
        {"a time beyond 64 bits of seconds is clamped",
         R"({"name":"t","path":"/p/t","modified":1e300})", false, 0, 1e300,
         "f|0|9223372036854775807|t", "0-9223372036854775807", "public.data"},
        {"a bar in the name stays last", R"({"name":"a|b","path":"/p/a|b","size":1,"modified":2})",
         false, 1, 2, "f|1|2|a|b", "1-2", "public.data"},
    };
    for (const Case& c : cases) {
        ProviderRig rig;
        // A fresh rig per case, then one entry ingested; the expected one item shows that each
        // case's entry passes the drop rules.
        auto items = ingest({Json::parse(c.entry)}, "/p", "/sdcard");
        ASSERT_EQ(items.size(), 1u) << c.behaviour;
        const PLItem& item = *items[0];
        EXPECT_EQ(item.isFolder(), c.folder) << c.behaviour;
        EXPECT_EQ(item.size(), c.size) << c.behaviour;
        // A missing or non-numeric modified time compares as nullopt here, while the stamp and the
        // versions below write 0 for it.
        EXPECT_EQ(item.modified() ? std::optional(item.modified()->seconds) : std::nullopt,
                  c.modified)
            << c.behaviour;
        // The stamp joins a kind letter, the size, the whole seconds of the modified time and the
        // name with bars. For example, size 512 and time 90.9 give "f|512|90|a.jpg". The name
        // comes last, so a bar inside it ("a|b") still leaves the first three fields intact.
        EXPECT_EQ(korvel_finder::stamp(item), c.stamp) << c.behaviour;
        // Content and metadata versions are the same bytes, "size-seconds". For example, 512 and
        // 90.9 give "512-90", and a time of -1.5 truncates to -1, giving "0--1".
        EXPECT_EQ(item.itemVersion().contentVersion, fp::bytesOf(c.version)) << c.behaviour;
        EXPECT_EQ(item.itemVersion().metadataVersion, fp::bytesOf(c.version)) << c.behaviour;
        EXPECT_EQ(item.contentType()->identifier(), c.type) << c.behaviour;
        // A folder keeps its listed size (4096) in size() but reports no document size.
        EXPECT_EQ(item.documentSize(), c.folder ? std::nullopt : std::optional(c.size))
            << c.behaviour;
        // The creation date mirrors the modification date in every case, also when neither is
        // known.
        EXPECT_EQ(item.creationDate(), item.contentModificationDate()) << c.behaviour;
        // Every case expects the same capability mask, whether the item is a file or a folder.
        EXPECT_EQ(item.capabilities(), 0x2Fu) << c.behaviour;
        EXPECT_EQ(item.parentItemIdentifier(), fp::ItemIdentifier("/p")) << c.behaviour;
    }
}

// Of twelve entries, only two have a text name and an absolute path that is neither empty nor a
// container identifier. The array-shaped entry is dropped as well, and the survivors keep their
// input order.
TEST(Items, EntriesWithoutTextPathOrNameAreDroppedAndTheRestKeepTheirOrder) {
    ProviderRig rig;
    auto items = ingest(entries(R"([
        {"name":"a","path":"/p/a"},
        {"path":"/p/noname"},
        {"name":"nopath"},
        {"name":5,"path":"/p/numbername"},
        {"name":"numberpath","path":7},
        ["b","/p/b","File",1,null],
        {"name":"ws","path":"fp.working-set"},
        {"name":"trash","path":"fp.trash"},
        {"name":"root","path":"fp.root-container"},
        {"name":"relative","path":"p/relative"},
        {"name":"empty","path":""},
        {"name":"c","path":"/p/c"}])"),
                        "/p", "");
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item->id().text);
    EXPECT_EQ(ids, (std::vector<std::string>{"/p/a", "/p/c"}));
    // A dropped entry is not cached either, and the three container identifiers never gain a cache
    // entry from a listing.
    EXPECT_FALSE(ItemCache::shared().get(fp::ItemIdentifier("/p/noname")));
    for (const fp::ItemIdentifier& container :
         {fp::kWorkingSet, fp::kTrashContainer, fp::kRootContainer})
        EXPECT_FALSE(ItemCache::shared().get(container)) << container.text;
    // Search results are read by the same rule.
    auto results = ingestSearch(entries(R"([{"name":"ws","path":"fp.working-set"},
        {"name":"d","path":"/p/d"}])"),
                                "");
    // Search results go through the same filter, so the working-set entry is dropped and only /p/d
    // is returned.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->itemIdentifier().text, "/p/d");
    EXPECT_FALSE(ItemCache::shared().get(fp::kWorkingSet));
}

// The parent comes from the container path passed to ingest, never from an entry's own path. It is
// kRootContainer only when that path is empty or equals the root exactly, so "/sdcard/" against
// root "/sdcard" stays an ordinary folder.
TEST(Items, OneParentForAWholeListing) {
    struct Case {
        const char* behaviour;
        std::string containerPath;
        std::string root;
        fp::ItemIdentifier parent;
    } cases[] = {
        {"the root listed by the empty path", "", "/sdcard", fp::kRootContainer},
        {"the root listed by its resolved path", "/storage/emulated/0", "/storage/emulated/0",
         fp::kRootContainer},
        {"any other folder, whatever the entries' own paths", "/sdcard/DCIM", "/sdcard",
         fp::ItemIdentifier("/sdcard/DCIM")},
        {"a root path that only differs by a slash is another folder", "/sdcard/", "/sdcard",
         fp::ItemIdentifier("/sdcard/")},
    };
    for (const Case& c : cases) {
        ProviderRig rig;
        auto items =
            ingest(entries(R"([{"name":"a","path":"/elsewhere/a"}])"), c.containerPath, c.root);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]->parent(), c.parent) << c.behaviour;
        // Whatever its parent, each listed item is cached under its own path, /elsewhere/a.
        EXPECT_EQ(ItemCache::shared().get(fp::ItemIdentifier("/elsewhere/a")), items[0])
            << c.behaviour;
    }
}

// First a listing caches a.jpg with size 1, then a search returns the same path with size 999.
TEST(Items, SearchCachesOnlyWhatIsNotKnownYet) {
    ProviderRig rig;
    auto known = ingest(entries(R"([{"name":"a.jpg","path":"/sdcard/DCIM/a.jpg","size":1}])"),
                        "/sdcard/DCIM", "/sdcard");
    auto results = ingestSearch(entries(R"([
        {"name":"a.jpg","path":"/sdcard/DCIM/a.jpg","size":999},
        {"name":"b.jpg","path":"/sdcard/b.jpg","size":2,"modified":5},
        {"name":"top","path":"/top","kind":"Dir"},
        {"name":"bare","path":"bare"},
        {"path":"/dropped"}])"),
                                "/sdcard");
    // Five entries give three results: "bare" has a relative path and "/dropped" has no name.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]->itemIdentifier(), fp::ItemIdentifier("/sdcard/DCIM/a.jpg"));
    // The returned item carries the search entry's values (size 999, no time) even though the
    // cache keeps the older item.
    EXPECT_EQ(results[0]->documentSize(), 999);
    EXPECT_EQ(results[0]->contentModificationDate(), std::nullopt);
    // Index 2 is /top, a "Dir" entry, so it has no document size and the folder type.
    EXPECT_EQ(results[2]->documentSize(), std::nullopt);
    EXPECT_EQ(results[2]->contentType()->identifier(), "public.folder");

    auto cache = [](const char* id) { return ItemCache::shared().get(fp::ItemIdentifier(id)); };
    // The cache still holds the very item the listing made, not the search's size-999 one.
    EXPECT_EQ(cache("/sdcard/DCIM/a.jpg"), known[0]) << "a cached item is not refreshed";
    ASSERT_TRUE(cache("/sdcard/b.jpg"));
    // A search item's parent is derived from its path. /sdcard/b.jpg sits directly under the root
    // /sdcard, so it gets kRootContainer, while /top lies outside the root and gets "/".
    EXPECT_EQ(cache("/sdcard/b.jpg")->parent(), fp::kRootContainer);
    EXPECT_EQ(cache("/sdcard/b.jpg")->modified(), fp::Date{5});
    EXPECT_EQ(cache("/top")->parent(), fp::ItemIdentifier("/"));
    EXPECT_FALSE(cache("bare")) << "a path that is not absolute names no item";
}

// removeTree takes the exact id plus every id that begins with the given path followed by a slash,
// and returns what it removed. For example, "/sdcard/DCIM" takes "/sdcard/DCIM/" and
// "/sdcard/DCIM/x/y" but not "/sdcard/DCIM2", whereas "/sdcard/DCIM/" leaves "/sdcard/DCIM" itself
// in place.
TEST(ItemCache, RemoveTreeTakesThePathAndEverythingBelowIt) {
    struct Case {
        const char* behaviour;
        std::string path;
        std::vector<std::string> removed;
    } cases[] = {
        {"a folder and its subtree, not its look-alike sibling",
         "/sdcard/DCIM",
         {"/sdcard/DCIM", "/sdcard/DCIM/", "/sdcard/DCIM/a.jpg", "/sdcard/DCIM/x/y"}},
        {"a trailing slash is the prefix itself",
         "/sdcard/DCIM/",
         {"/sdcard/DCIM/", "/sdcard/DCIM/a.jpg", "/sdcard/DCIM/x/y"}},
        {"a file alone", "/sdcard/DCIM/a.jpg", {"/sdcard/DCIM/a.jpg"}},
        {"nothing cached there", "/nowhere", {}},
    };
    for (const Case& c : cases) {
        ProviderRig rig;
        // Six ids are seeded per case: the subtree, a look-alike sibling and the parent /sdcard,
        // which no case removes.
        for (const char* id : {"/sdcard/DCIM", "/sdcard/DCIM/", "/sdcard/DCIM/a.jpg",
                               "/sdcard/DCIM/x/y", "/sdcard/DCIM2", "/sdcard"})
            ItemCache::shared().put(std::make_shared<PLItem>(
                fp::ItemIdentifier(id), fp::kRootContainer, "n", false, 0, std::nullopt));
        std::vector<std::string> removed = ItemCache::shared().removeTree(c.path);
        // The removed ids come back in no promised order, so they are sorted before comparing.
        std::sort(removed.begin(), removed.end());
        EXPECT_EQ(removed, c.removed) << c.behaviour;
        for (const std::string& id : c.removed)
            EXPECT_FALSE(ItemCache::shared().get(fp::ItemIdentifier(id))) << c.behaviour;
        // The look-alike sibling must survive every case, proving the match is by path component
        // and not by bare prefix.
        EXPECT_TRUE(ItemCache::shared().get(fp::ItemIdentifier("/sdcard/DCIM2"))) << c.behaviour;
    }
}

// The cache is keyed by identifier alone, so two items for /a differing only in size compete for
// one slot.
TEST(ItemCache, ALaterPutReplacesAnEarlierOne) {
    ProviderRig rig;
    auto first = std::make_shared<PLItem>(fp::ItemIdentifier("/a"), fp::kRootContainer, "a", false,
                                          1, std::nullopt);
    auto second = std::make_shared<PLItem>(fp::ItemIdentifier("/a"), fp::kRootContainer, "a", false,
                                           2, std::nullopt);
    ItemCache::shared().put(first);
    ItemCache::shared().put(second);
    // The later put wins; the earlier item is no longer returned.
    EXPECT_EQ(ItemCache::shared().get(fp::ItemIdentifier("/a")), second);
}

}  // namespace
