// The whole-phone search: paths from parent links, the index and its
// lifetime, the ways of building it, and filtering it.
#include "mtp/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mtp/codes.hpp"
#include "mtp/wire.hpp"
#include "testing/phone/whole_device_lists.hpp"
#include "tests/mtp/transfer_rig.hpp"

using namespace korvel_core;
using namespace korvel_core::mtp;
using namespace korvel_testing;
using namespace std::chrono_literals;

namespace {

// One phone object as the path tests describe it: its handle, the parent link the phone gave, and
// its name.
struct Node {
    uint32_t handle;
    std::optional<uint32_t> parent;  // none: the phone did not say
    std::string name;
    bool listed = true;  // in the children map
};

// Builds the two inputs of build_path from a list of nodes. The memo is shared by every path call
// on the same tree, so the order of calls can matter, as DepthLimitHoldsWhateverTheOrder checks.
struct Tree {
    ChildMap children;
    std::map<uint32_t, std::optional<uint32_t>> parents;
    PathMemo memo;

    // An unlisted node still gets a parent entry, so build_path can follow the link to it but
    // finds no name for it.
    explicit Tree(const std::vector<Node>& nodes) {
        for (const Node& n : nodes) {
            if (n.listed) children[n.handle] = Child{n.handle, n.name, false, 0, {}};
            parents[n.handle] = n.parent;
        }
    }
    // The lambda returns nullopt both for a handle that has no entry and for a node whose parent
    // the phone did not state, so build_path cannot tell these two cases apart.
    std::optional<std::string> path(uint32_t handle) {
        return build_path(
            handle, children,
            [&](uint32_t h) {
                auto it = parents.find(h);
                return it == parents.end() ? std::nullopt : it->second;
            },
            memo);
    }
};

// Folder n (handle n) inside folder n-1, from 1 at the top down to `depth`.
std::vector<Node> chain(uint32_t depth) {
    std::vector<Node> out;
    // Handle 1 gets parent 0, which build_path treats as the top level.
    for (uint32_t h = 1; h <= depth; ++h) out.push_back({h, h - 1, "d" + std::to_string(h)});
    return out;
}

// Gives the path chain() should yield: chain_path(3) is "/d1/d2/d3".
std::string chain_path(uint32_t depth) {
    std::string out;
    for (uint32_t h = 1; h <= depth; ++h) out += "/d" + std::to_string(h);
    return out;
}

// /DCIM/{x-abc.jpg, Camera/IMG_ABC.JPG}, /Docs/notes.txt, and on the card
// /CardDir/abc-card.txt.
struct Phone {
    // The members are initialised before this body runs, so the store already holds every object
    // when the lists are served and the device is opened. The environment variable is set before
    // rig.open, so it applies to the session opened here.
    explicit Phone(WholeDeviceConfig lists = {}, bool prop_lists = true) {
        serve_whole_device_lists(rig.phone, lists);
        if (!prop_lists) rig.env.set("KORVEL_MTP_NO_PROP_LIST", "");
        dev.emplace(rig.open());
    }
    TransferRig rig;
    PhoneStore& store = rig.phone.store();
    // The store hands out handles in the order of these declarations, which
    // AnObjectWithATextParentIsLeftOut depends on when it asserts that img is 4.
    uint32_t dcim = store.add_folder(ROOT_PARENT, "DCIM");
    uint32_t x = store.add_file(dcim, "x-abc.jpg", bytes_of("xx"));
    uint32_t camera = store.add_folder(dcim, "Camera");
    uint32_t img = store.add_file(camera, "IMG_ABC.JPG", bytes_of("image"));
    uint32_t docs = store.add_folder(ROOT_PARENT, "Docs");
    uint32_t notes = store.add_file(docs, "notes.txt", bytes_of("n"));
    uint32_t card = store.add_folder(ROOT_PARENT, "CardDir", STORAGE_CARD);
    uint32_t on_card = store.add_file(card, "abc-card.txt", bytes_of("c"), STORAGE_CARD);
    std::optional<MtpDevice> dev;

    // Returns a set, so the order of results does not matter. On failure the set is empty, and the
    // EXPECT reports the error.
    std::set<std::string> find(const std::string& root, const std::string& query) {
        auto found = dev->search().find(root, query);
        EXPECT_TRUE(found.ok()) << found.error().alt();
        std::set<std::string> out;
        if (found.ok())
            for (const Entry& e : *found) out.insert(e.path);
        return out;
    }
    size_t prop_lists_since(size_t from) {
        size_t n = 0;
        // Adds one for each GetObjectPropList sent since the command index `from`.
        for (uint16_t code : rig.codes_since(from)) n += code == op::GetObjectPropList;
        return n;
    }
};

// "abc" matches these two names in any case. /CardDir/abc-card.txt also matches but lies on the
// card storage, which the searches leave out.
const std::set<std::string> kAllAbc{"/DCIM/x-abc.jpg", "/DCIM/Camera/IMG_ABC.JPG"};

}  // namespace

// Parent 0 and 0xFFFFFFFF both count as the top level. Any break in the chain gives no path: an
// unstated parent, an unlisted ancestor, a self-link or a two-object loop. Depth is capped: 65
// folders still get a path, 66 do not.
TEST(MtpSearchPaths, BuiltFromParentLinks) {
    struct Case {
        const char* behaviour;
        std::vector<Node> nodes;
        uint32_t handle;
        std::optional<std::string> path;
    } cases[] = {
        {"a top-level object under parent 0", {{1, 0, "a"}}, 1, "/a"},
        {"a top-level object under the root handle", {{1, 0xFFFFFFFF, "a"}}, 1, "/a"},
        {"a chain of folders",
         {{1, 0, "DCIM"}, {2, 1, "Camera"}, {3, 2, "a.jpg"}},
         3,
         "/DCIM/Camera/a.jpg"},
        {"a parent the phone did not name", {{1, 0, "a"}, {2, std::nullopt, "b"}}, 2, std::nullopt},
        {"an ancestor missing from the listing",
         {{1, 0, "a", false}, {2, 1, "b"}},
         2,
         std::nullopt},
        {"an object that is its own parent", {{5, 5, "self"}}, 5, std::nullopt},
        {"two objects that are each other's parent", {{6, 7, "a"}, {7, 6, "b"}}, 6, std::nullopt},
        {"65 folders deep", chain(65), 65, chain_path(65)},
        {"66 folders deep", chain(66), 66, std::nullopt},
        {"70 folders deep", chain(70), 70, std::nullopt},
    };
    // A fresh Tree for each case, so no row reuses another's memo.
    for (const Case& c : cases) {
        Tree t(c.nodes);
        EXPECT_EQ(t.path(c.handle), c.path) << c.behaviour;
    }
}

// Paths kept in the memo from earlier calls must not let a later call go past the limit. With {30,
// 66}, the path of 30 is memoised and 66 is still refused, while with {30, 65} the memo leads to
// the full path of 65.
TEST(MtpSearchPaths, DepthLimitHoldsWhateverTheOrder) {
    struct Case {
        const char* behaviour;
        std::vector<uint32_t> order;  // handles built first, the last one checked
        std::optional<std::string> last;
    } cases[] = {
        {"deep object alone", {70}, std::nullopt},
        {"its ancestor first", {60, 70}, std::nullopt},
        {"ancestor at the limit first", {65, 70}, std::nullopt},
        {"the limit reached through the memo", {30, 65}, chain_path(65)},
        {"one past it through the memo", {30, 66}, std::nullopt},
    };
    for (const Case& c : cases) {
        Tree t(chain(70));
        std::optional<std::string> last;
        // Only the result of the last handle in the order is checked; the earlier calls are there
        // to fill the memo.
        for (uint32_t h : c.order) last = t.path(h);
        EXPECT_EQ(last, c.last) << c.behaviour;
    }
}

// The unit follows the size of the duration, with no trailing zeros: 12500ns is 12.5µs and 3ms
// stays 3ms. A whole second plus one nanosecond keeps all nine decimals.
TEST(MtpSearchPaths, DurationsAsDebugLinesWriteThem) {
    EXPECT_EQ(format_duration(0ns), "0ns");
    EXPECT_EQ(format_duration(850ns), "850ns");
    EXPECT_EQ(format_duration(12500ns), "12.5µs");
    EXPECT_EQ(format_duration(1234ms), "1.234s");
    EXPECT_EQ(format_duration(40s + 1ns), "40.000000001s");
    EXPECT_EQ(format_duration(3ms), "3ms");
}

// The root is read as normalize reads it, so "/sdcard", "/" and "sdcard" all name the storage
// root. The query loses surrounding blanks, including a no-break space. Only objects strictly
// below the root match, and a root that merely shares a prefix with a folder finds nothing.
TEST(MtpFind, QueriesAndRoots) {
    struct Case {
        const char* behaviour;
        std::string root, query;
        std::set<std::string> paths;
    } cases[] = {
        {"capitals match any case", "/sdcard", "ABC", kAllAbc},
        {"blanks around the query are dropped", "/", " \tabc\u00a0", kAllAbc},
        {"below a folder, not the folder itself",
         "/sdcard/DCIM",
         "c",
         {"/DCIM/Camera", "/DCIM/x-abc.jpg", "/DCIM/Camera/IMG_ABC.JPG"}},
        {"the folder's own name below it finds nothing", "/sdcard/DCIM", "dcim", {}},
        {"a deeper root in any spelling", "DCIM/Camera/", "abc", {"/DCIM/Camera/IMG_ABC.JPG"}},
        {"a root that only shares a prefix", "/sdcard/DC", "abc", {}},
        {"everything below the storage root", "sdcard", "o", {"/Docs", "/Docs/notes.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // A new phone for each case, so every search builds its own index.
        Phone p;
        EXPECT_EQ(p.find(c.root, c.query), c.paths) << c.behaviour;
    }
}

// A query that is empty after trimming is answered at once: no command reaches the phone.
TEST(MtpFind, ABlankQuerySendsNothing) {
    for (std::string query : {"", "   ", "\t\n"}) {
        Phone p;
        size_t before = p.rig.commands();
        EXPECT_TRUE(p.find("/sdcard", query).empty());
        EXPECT_EQ(p.rig.commands(), before);
    }
}

// Both ways of reading objects must fill the same fields. The size 5 is the length of "image", the
// bytes IMG_ABC.JPG was given.
TEST(MtpFind, EntriesCarryKindSizeAndDate) {
    for (bool prop_lists : {true, false}) {
        Phone p({}, prop_lists);
        auto found = p.dev->search().find("/", "img_");
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found->size(), 1u);
        const Entry& e = found->front();
        EXPECT_EQ(e.name, "IMG_ABC.JPG");
        EXPECT_EQ(e.kind, EntryKind::File);
        EXPECT_EQ(e.size, 5u);
        EXPECT_TRUE(e.modified.has_value());
        auto dirs = p.dev->search().find("/", "camera");
        ASSERT_TRUE(dirs.ok());
        ASSERT_EQ(dirs->size(), 1u);
        EXPECT_EQ(dirs->front().kind, EntryKind::Dir);
    }
}

TEST(MtpFind, AtMostAThousandResults) {
    Phone p;
    uint32_t many = p.store.add_folder(ROOT_PARENT, "Many");
    // The folder holds files named m0000 to m1499, and the query is "m0".
    for (int i = 0; i < 1500; ++i) p.store.add_file(many, strf("m%04d", i), {});
    auto found = p.dev->search().find("/", "m0");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), 1000u);
}

// Whether the index was rebuilt is judged by whether the second search sent any GetObjectPropList.
// In every row, /DCIM/x-abc.jpg is still found afterwards.
TEST(MtpFind, TheIndexLivesAMinuteAndEveryChangeDropsIt) {
    struct Case {
        const char* behaviour;
        std::function<void(Phone&)> between;
        bool rebuilt;
    } cases[] = {
        {"a second search at once", [](Phone&) {}, false},
        {"59 seconds later", [](Phone& p) { p.rig.clock.advance(59s); }, false},
        {"61 seconds later", [](Phone& p) { p.rig.clock.advance(61s); }, true},
        {"a new folder",
         [](Phone& p) { ASSERT_TRUE(p.dev->transfers().mkdir("/sdcard/abc-new").ok()); }, true},
        {"a deletion", [](Phone& p) { ASSERT_TRUE(p.dev->transfers().delete_entry("/Docs").ok()); },
         true},
        {"the caches dropped", [](Phone& p) { p.dev->objects().invalidate(); }, true},
    };
    // Each row starts from a phone whose index the first find has just built.
    for (const Case& c : cases) {
        Phone p;
        EXPECT_EQ(p.find("/", "abc"), kAllAbc) << c.behaviour;
        c.between(p);
        size_t before = p.rig.commands();
        std::set<std::string> again = p.find("/", "abc");
        EXPECT_EQ(p.prop_lists_since(before) > 0, c.rebuilt) << c.behaviour;
        EXPECT_EQ(again.count("/DCIM/x-abc.jpg"), 1u) << c.behaviour;
    }
}

// Whole-device property lists are tried in the order the phone answers them. Each further form
// tried raises the count of whole-device lists by one (6, 7, 8). A fault in the lists falls back
// to a per-folder walk, except an empty first answer, which is taken as an empty index.
TEST(MtpFind, WholeDeviceAttemptsInOrder) {
    using F = WholeDeviceForm;
    struct Case {
        const char* behaviour;
        WholeDeviceConfig lists;
        size_t prop_lists;
        bool walked;
        std::set<std::string> abc;
    } cases[] = {
        {"object 0 at full depth first",
         {{F::Handle0Deep, F::RootDeep, F::RootFlat}},
         6,
         false,
         kAllAbc},
        {"then the root at full depth", {{F::RootDeep}}, 7, false, kAllAbc},
        {"then the root at depth 0", {{F::RootFlat}}, 8, false, kAllAbc},
        {"an empty first answer is an empty index",
         {{F::Handle0Deep}, WholeDeviceFault::Empty},
         6,
         false,
         {}},
        {"no whole-device lists: a walk", {{}}, 3, true, kAllAbc},
        // A cut name list still reads (its last unit, the NUL, is never
        // looked at); the cut parent list does not.
        {"unreadable lists: a walk",
         {{F::Handle0Deep}, WholeDeviceFault::Unparseable},
         2,
         true,
         kAllAbc},
        {"lists without storages: a walk",
         {{F::Handle0Deep}, WholeDeviceFault::NoStorageIds},
         5,
         true,
         kAllAbc},
        {"lists of only the object asked about: a walk listing object by object",
         {{F::Handle0Deep, F::RootDeep, F::RootFlat}, WholeDeviceFault::OnlyItself},
         3,
         true,
         kAllAbc},
        {"lists without parents: a walk",
         {{F::Handle0Deep}, WholeDeviceFault::NoParents},
         2,
         true,
         kAllAbc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p(c.lists);
        size_t before = p.rig.commands();
        EXPECT_EQ(p.find("/", "abc"), c.abc) << c.behaviour;
        std::vector<CommandRecord> sent = p.rig.phone.commands();
        // Keeps only the commands this find sent.
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
        size_t whole = 0, per_folder = 0;
        for (const CommandRecord& r : sent) {
            if (r.code != op::GetObjectPropList) continue;
            (r.params.at(4) == 1 ? per_folder : whole) += 1;
        }
        EXPECT_EQ(whole, c.prop_lists) << c.behaviour;
        EXPECT_EQ(per_folder > 0, c.walked) << c.behaviour;
        // The first whole-device request asks for the file names of object 0 at full depth.
        if (!sent.empty() && sent[0].code == op::GetObjectPropList) {
            EXPECT_EQ(sent[0].params,
                      (std::vector<uint32_t>{0, 0, prop::ObjectFileName, 0, 0xFFFFFFFF}))
                << c.behaviour;
        }
    }
}

// An object that is its own parent, a two-folder loop, a file more than 70 folders below /Docs,
// and a file on the card must all stay out of the results, whichever way the index is built.
TEST(MtpFind, ObjectsWithoutAPathOrOnAnotherStorageAreLeftOut) {
    struct Case {
        const char* behaviour;
        WholeDeviceConfig lists;
        bool prop_lists;
    } cases[] = {
        {"whole-device lists", {}, true},
        {"a walk with property lists", {{}}, true},
        {"a walk with object infos", {{}}, false},
    };
    for (const Case& c : cases) {
        Phone p(c.lists, c.prop_lists);
        // The extra objects are added through locked, since a session is already open on the
        // phone.
        p.rig.phone.locked([&](PhoneStore& s) {
            uint32_t self = s.add_folder(ROOT_PARENT, "abc-self");
            s.find(self)->parent = self;
            uint32_t one = s.add_folder(ROOT_PARENT, "abc-loop1");
            uint32_t two = s.add_folder(one, "abc-loop2");
            s.find(one)->parent = two;
            uint32_t at = p.docs;
            // Docs and the 70 "deep" folders put abc-deep.txt well past the 65-folder limit that
            // BuiltFromParentLinks shows.
            for (int i = 0; i < 70; ++i) at = s.add_folder(at, "deep");
            s.add_file(at, "abc-deep.txt", {});
        });
        std::set<std::string> found = p.find("/", "abc");
        EXPECT_EQ(found.count("/CardDir/abc-card.txt"), 0u) << c.behaviour;
        EXPECT_EQ(found.count("/abc-self"), 0u) << c.behaviour;
        for (const std::string& path : found)
            EXPECT_EQ(path.find("loop"), std::string::npos) << c.behaviour << ": " << path;
        if (c.lists.answered.empty()) continue;  // a walk finds what it reaches
        // With whole-device lists, every reachable match is found, and only those.
        EXPECT_EQ(found, kAllAbc) << c.behaviour;
    }
}

// The TextParent fault spoils only the parent of object 4. That one file drops out, and
// /DCIM/x-abc.jpg is still found.
TEST(MtpFind, AnObjectWithATextParentIsLeftOut) {
    WholeDeviceConfig lists;
    lists.fault = WholeDeviceFault::TextParent;
    lists.victim = 4;  // IMG_ABC.JPG
    Phone p(lists);
    ASSERT_EQ(p.img, 4u);
    EXPECT_EQ(p.find("/", "abc"), std::set<std::string>{"/DCIM/x-abc.jpg"});
}

// Indexing, either way, stores the paths it learns, so resolving a path afterwards sends no
// command.
TEST(MtpFind, PathsLearnedWhileIndexingAreCached) {
    for (bool prop_lists : {true, false}) {
        Phone p({}, prop_lists);
        ASSERT_FALSE(p.find("/", "abc").empty());
        size_t before = p.rig.commands();
        auto h = p.dev->objects().resolve("/sdcard/DCIM/Camera/IMG_ABC.JPG");
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(*h, p.img);
        EXPECT_EQ(p.rig.commands(), before);
    }
}

TEST(MtpFind, AWalkPastItsDeadlineKeepsWhatItFound) {
    Phone p(WholeDeviceConfig{{}});
    p.rig.env.set("KORVEL_MTP_DEBUG", "");
    // Each folder listed costs 15 seconds.
    p.rig.phone.add_command_hook([&](const PhoneRequest& r) {
        // Only the file-name request counts, so the clock moves once for each folder listed.
        if (r.code == op::GetObjectPropList && r.param(2) == prop::ObjectFileName)
            p.rig.clock.advance(15s);
    });
    testing::internal::CaptureStderr();
    std::set<std::string> found = p.find("/", ".");
    std::string log = testing::internal::GetCapturedStderr();
    // Listed: the top level (15 s), DCIM and Docs (45 s); Camera is not.
    EXPECT_EQ(found, (std::set<std::string>{"/DCIM/x-abc.jpg", "/Docs/notes.txt"}));
    EXPECT_NE(log.find("[mtp] search walk hit its deadline with 1 folders queued\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[mtp] search walk: 3 folders, "), std::string::npos) << log;

    // Ten seconds later the index is still within its minute, so the partial index answers on its
    // own.
    size_t before = p.rig.commands();
    p.rig.clock.advance(10s);
    EXPECT_EQ(p.find("/", "notes"), std::set<std::string>{"/Docs/notes.txt"});
    EXPECT_EQ(p.rig.commands(), before);
}

// Gives folders listings that point back at DCIM. The walk must still list each folder only once
// and never take a looped path as real.
TEST(MtpFind, AWalkListsEachFolderOnce) {
    // Listings that lead back into a folder already listed: DCIM inside
    // itself, and again inside its own Camera folder.
    Phone p(WholeDeviceConfig{{}}, false);
    p.rig.phone.set_operation(op::GetObjectHandles,
                              {false, [&](const PhoneRequest& r) {
                                   // param(0) is the storage and param(2) the parent folder whose
                                   // children are asked for.
                                   std::vector<uint32_t> handles =
                                       p.store.children(r.param(0), r.param(2));
                                   if (r.param(2) == p.dcim || r.param(2) == p.camera)
                                       handles.push_back(p.dcim);
                                   // The reply is an MTP array: a little-endian 32-bit count
                                   // followed by the handles.
                                   std::vector<uint8_t> data(4 + 4 * handles.size());
                                   put_le32(data.data(), static_cast<uint32_t>(handles.size()));
                                   for (size_t i = 0; i < handles.size(); ++i)
                                       put_le32(&data[4 + 4 * i], handles[i]);
                                   return PhoneReply::with_data(data);
                               }});
    // Each listing costs a second, so a walk that goes round the loop still
    // ends at its deadline.
    p.rig.phone.add_command_hook([&](const PhoneRequest& r) {
        if (r.code == op::GetObjectHandles) p.rig.clock.advance(1s);
    });
    // "c" matches /DCIM, Camera, both photos and /Docs. Nothing appears twice, and no path through
    // the loop appears.
    auto found = p.dev->search().find("/", "c");
    ASSERT_TRUE(found.ok()) << found.error().alt();
    std::vector<std::string> paths;
    for (const Entry& e : *found) paths.push_back(e.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/DCIM", "/DCIM/Camera", "/DCIM/Camera/IMG_ABC.JPG",
                                               "/DCIM/x-abc.jpg", "/Docs"}));
    // The loop's path /DCIM/DCIM was never remembered.
    EXPECT_FALSE(p.dev->paths().contains("/DCIM/DCIM"));
}
