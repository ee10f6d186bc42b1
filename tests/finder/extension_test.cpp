// The extension's principal object as the scripted host drives it on the
// fake clock: look-ups, downloads, thumbnails, the poll timer, and creating,
// modifying and deleting items.
#include "finder/extension/extension.hpp"

#include <gtest/gtest.h>

#include "finder/extension/change_tracker.hpp"
#include "finder/extension/enumerators.hpp"
#include "finder/extension/item_cache.hpp"
#include "finder/extension/items.hpp"
#include "finder/platform/files.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/provider/extension_rig.hpp"
#include "tests/finder/extension_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using korvel_core::Json;
using korvel_finder::ChangeTracker;
using korvel_finder::ItemCache;
using korvel_finder::PLItem;
using korvel_testing::BackendOp;
using korvel_testing::ExtensionRig;
using korvel_testing::FakeHostAgent;
using korvel_testing::HostItem;
using korvel_testing::idsOf;
using korvel_testing::opsOf;
using korvel_testing::requestsOf;
using Ops = std::vector<std::string>;
using Ids = std::set<std::string>;

const PLItem& plItem(const fp::ItemRef& item) {
    // A reference dynamic_cast throws std::bad_cast when the item is not a PLItem, so a wrong item
    // type fails the test loudly.
    return dynamic_cast<const PLItem&>(*item);
}

fp::ItemIdentifier id(const char* path) {
    return fp::ItemIdentifier(path);
}

// ---- Items and contents.

TEST(Extension, TheRootItemIsAnsweredAtOnceFromTheDomain) {
    // The root comes from the domain itself, without a request. It is its own parent, a folder of
    // size 0 with no date, named after the phone, and it is never cached.
    ExtensionRig rig;
    auto root = rig.host.item(fp::kRootContainer);
    ASSERT_TRUE(root.item);
    EXPECT_EQ(root.completions, 1);
    const PLItem& item = plItem(root.item);
    EXPECT_EQ(item.id(), fp::kRootContainer);
    EXPECT_EQ(item.parent(), fp::kRootContainer);
    EXPECT_EQ(item.name(), ExtensionRig::kPhoneName);
    EXPECT_TRUE(item.isFolder());
    EXPECT_EQ(item.size(), 0);
    EXPECT_FALSE(item.modified());
    EXPECT_TRUE(rig.agent.requests().empty());
    EXPECT_FALSE(ItemCache::shared().get(fp::kRootContainer));
}

// A miss lists the whole parent in one request, offset 0 and limit 1000000, and caches the
// folder's items. Its sibling is then answered from the cache with no further request.
TEST(Extension, ALookupMissListsTheParentOnceAndCachesTheFolder) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/DCIM/a.jpg", "a");
    rig.backend->add_file(rig.serial, "/sdcard/DCIM/b.jpg", "b");
    auto a = rig.host.item(id("/sdcard/DCIM/a.jpg"));
    ASSERT_TRUE(a.item);
    EXPECT_EQ(a.item->parentItemIdentifier(), id("/sdcard/DCIM"));
    auto lists = requestsOf(rig.agent, "list");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["path"], "/sdcard/DCIM");
    EXPECT_EQ(lists[0]["limit"], 1000000);
    EXPECT_EQ(lists[0]["offset"], 0);

    auto b = rig.host.item(id("/sdcard/DCIM/b.jpg"));
    EXPECT_TRUE(b.item);
    EXPECT_EQ(rig.agent.requests().size(), 1u) << "answered from the cache";

    // A name the parent's listing did not contain fails with -1005.
    auto missing = rig.host.item(id("/sdcard/DCIM/c.jpg"));
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code, -1005);

    // When the agent is not listening, the lookup waits 120 s on the fake clock, fails with -1004
    // and logs one line.
    rig.agent.setListening(false);
    fp::Date start = rig.clock.now();
    auto unreachable = rig.host.item(id("/sdcard/Music/x.mp3"));
    ASSERT_TRUE(unreachable.error);
    EXPECT_EQ(unreachable.error->code, -1004);
    EXPECT_GE(rig.clock.now() - start, 120.0);
    EXPECT_EQ(rig.log.lines(),
              std::vector<std::string>{"Korvel[ext]: list /sdcard/Music: no answer within 120 s"});
}

// Only a served download returns a URL and item. Every other case fails with -1004 and logs.
TEST(Extension, FetchingContentsAnswersTheStagedFileOrLogsWhy) {
    struct Case {
        const char* behaviour;
        std::optional<FakeHostAgent::Reply> reply;  // none: served from the phone
        bool fetched;
        std::vector<std::string> logged;
    } cases[] = {
        {"a served download", std::nullopt, true, {}},
        {"ok without a staged file",
         FakeHostAgent::raw(R"({"ok":true})"),
         false,
         {"Korvel[ext]: fetch failed for /sdcard/a%.jpg: timeout"}},
        {"the agent's error",
         FakeHostAgent::raw(R"({"ok":false,"error":"not connected"})"),
         false,
         {"Korvel[ext]: fetch failed for /sdcard/a%.jpg: not connected"}},
        {"no answer, told by the request client first",
         FakeHostAgent::silence(),
         false,
         {"Korvel[ext]: pull /sdcard/a%.jpg: no answer within 600 s",
          "Korvel[ext]: fetch failed for /sdcard/a%.jpg: timeout"}},
        {"a staged file outside the container",
         FakeHostAgent::raw(R"({"ok":true,"staged":"/etc/passwd"})"),
         false,
         {"Korvel[ext]: fetch failed for /sdcard/a%.jpg: timeout"}},
    };
    for (const Case& c : cases) {
        ExtensionRig rig;
        rig.backend->add_file(rig.serial, "/sdcard/a%.jpg", "jpeg bytes");
        ASSERT_TRUE(rig.host.item(id("/sdcard/a%.jpg")).item);
        // A scripted reply answers the pull in the phone's place; with none, the backend serves
        // it.
        if (c.reply) rig.agent.script(*c.reply);
        fp::Date start = rig.clock.now();
        auto got = rig.host.fetchContents(id("/sdcard/a%.jpg"));
        EXPECT_EQ(got.completions, 1) << c.behaviour;
        if (c.fetched) {
            ASSERT_TRUE(got.url) << c.behaviour;
            EXPECT_EQ(fp::readFile(*got.url), "jpeg bytes");
            ASSERT_TRUE(got.item);
            EXPECT_EQ(got.item->itemIdentifier(), id("/sdcard/a%.jpg"));
            EXPECT_TRUE(rig.log.lines().empty());
        } else {
            EXPECT_FALSE(got.url) << c.behaviour;
            EXPECT_FALSE(got.item) << c.behaviour;
            ASSERT_TRUE(got.error) << c.behaviour;
            EXPECT_EQ(got.error->code, -1004) << c.behaviour;
            EXPECT_EQ(rig.log.lines(), c.logged) << c.behaviour;
        }
        // Only the silent case checks the duration: a download waits 600 s.
        if (c.reply && c.reply->kind == FakeHostAgent::Reply::Kind::Silence) {
            EXPECT_NEAR(rig.clock.now() - start, 600.0, 0.1) << "a download waits 600 s";
        }
    }
}

// The failed lookup sends its one parent listing and then stops, so no pull follows.
TEST(Extension, AFetchOfAnItemThatCannotBeLookedUpSendsNoPull) {
    ExtensionRig rig;
    auto got = rig.host.fetchContents(id("/sdcard/none.jpg"));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->code, -1005);
    EXPECT_EQ(opsOf(rig.agent), Ops{"list"});
}

// ---- Thumbnails.

TEST(Extension, ThumbnailsComeOneByOneAndAMissingOneIsNoError) {
    // The progress counts all three identifiers up front, and nothing is sent until settle() runs
    // the queued work. Each identifier gets one thumb request. The missing b yields neither image
    // nor error, and the final completion comes once with no error.
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/a.jpg", "A");
    rig.backend->add_file(rig.serial, "/sdcard/c.jpg", "C");
    auto call =
        rig.host.fetchThumbnails({id("/sdcard/a.jpg"), id("/sdcard/b.jpg"), id("/sdcard/c.jpg")});
    EXPECT_EQ(call->progress->totalUnitCount(), 3);
    EXPECT_TRUE(rig.agent.requests().empty()) << "the work runs on the queue";
    rig.host.settle();
    ASSERT_EQ(call->each.size(), 3u);
    EXPECT_EQ(call->each[0].image, fp::bytesOf("A"));
    EXPECT_FALSE(call->each[1].image);
    EXPECT_FALSE(call->each[1].error);
    EXPECT_EQ(call->each[2].image, fp::bytesOf("C"));
    EXPECT_EQ(call->finals, 1);
    EXPECT_FALSE(call->final);
    EXPECT_EQ(call->progress->completedUnitCount(), 3);
    EXPECT_EQ(opsOf(rig.agent), (Ops{"thumb", "thumb", "thumb"}));
}

// The hook cancels the progress while the phone serves the first pull. Cancellation is checked
// before the next request, so only one thumb is sent. The single final completion carries
// userCancelled.
TEST(Extension, CancellingThumbnailsStopsBeforeTheNextRequest) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/a.jpg", "A");
    rig.backend->add_file(rig.serial, "/sdcard/b.jpg", "B");
    auto call = rig.host.fetchThumbnails({id("/sdcard/a.jpg"), id("/sdcard/b.jpg")});
    // The user cancels while the phone works on the first one.
    rig.backend->on_call(BackendOp::Pull, [&] { call->progress->cancel(); });
    rig.host.settle();
    ASSERT_EQ(call->each.size(), 1u);
    EXPECT_EQ(call->each[0].image, fp::bytesOf("A"));
    EXPECT_EQ(opsOf(rig.agent), Ops{"thumb"});
    ASSERT_TRUE(call->final);
    EXPECT_EQ(*call->final, fp::cocoaError(fp::CocoaErrorCode::userCancelled));
    EXPECT_EQ(call->finals, 1);
}

// ---- The poll timer.

TEST(Extension, ThePollTimerStartsAfterThreeSecondsOnItsOwnAndStopsWhenInvalidated) {
    // The timer first fires at 3 s, then every 3 s with 1 s of leeway. Invalidating cancels it,
    // and later ticks report false.
    ExtensionRig rig;
    auto timer = rig.host.timer();
    EXPECT_EQ(timer.first, 3s);
    EXPECT_EQ(timer.interval, 3s);
    EXPECT_EQ(timer.leeway, 1s);
    EXPECT_TRUE(rig.agent.requests().empty()) << "nothing is sent at construction";
    EXPECT_TRUE(rig.log.lines().empty());

    rig.host.extension().invalidate();
    EXPECT_TRUE(rig.host.timer().cancelled);
    EXPECT_FALSE(rig.host.tick());
    rig.host.extension().invalidate();  // a second call does nothing more
}

// Each case starts from a tick that absorbs the current tokens. Its signals are then cleared, so
// the counted signals come only from the second tick, and at most one.
TEST(Extension, EachTickSignalsTheWorkingSetAtMostOnceWhenSomethingChanged) {
    struct Case {
        const char* behaviour;
        std::function<void(ExtensionRig&)> before;
        size_t signals;
    } cases[] = {
        {"nothing changed, nothing due, the same epoch", [](ExtensionRig&) {}, 0},
        {"a phone event token", [](ExtensionRig& r) { r.agent.setPhoneEvents(r.serial, "7"); }, 1},
        {"phone events and a recheck in one tick give one signal",
         [](ExtensionRig& r) {
             r.agent.setPhoneEvents(r.serial, "7");
             r.agent.setRecheck(r.serial, "r1");
         },
         1},
        {"a new refresh epoch", [](ExtensionRig& r) { r.agent.setRefresh(r.serial, "e9"); }, 1},
        {"a watched folder past its next check",
         [](ExtensionRig& r) {
             r.host.list(fp::kRootContainer);
             r.clock.advance(3);
         },
         1},
        {"a watched folder not yet due",
         [](ExtensionRig& r) {
             r.host.list(fp::kRootContainer);
             r.clock.advance(2);
         },
         0},
    };
    for (const Case& c : cases) {
        ExtensionRig rig;
        // A first tick takes in the tokens as they are.
        rig.agent.setRecheck(rig.serial, "r0");
        ASSERT_TRUE(rig.host.tick());
        rig.managers.clearSignals();
        c.before(rig);
        ASSERT_TRUE(rig.host.tick());
        EXPECT_EQ(rig.host.workingSetSignals(), c.signals) << c.behaviour;
    }
}

// One signalling tick records both new tokens. It reads them without sending any request to the
// agent.
TEST(Extension, BothTokensAreNotedInATickThatSignals) {
    ExtensionRig rig;
    rig.host.list(fp::kRootContainer);
    rig.agent.setPhoneEvents(rig.serial, "7");
    rig.agent.setRecheck(rig.serial, "r1");
    size_t before = rig.agent.requests().size();
    ASSERT_TRUE(rig.host.tick());
    auto state = ChangeTracker::for_(rig.serial)->state();
    EXPECT_EQ(state.seenPhoneEvents, "7");
    EXPECT_EQ(state.seenRecheck, "r1");
    EXPECT_EQ(rig.host.workingSetSignals(), 1u);
    EXPECT_EQ(rig.agent.requests().size(), before) << "a tick sends no request";
}

// The timer holds only a weak reference, so after release a tick finds no extension, returns false
// and signals nothing.
TEST(Extension, NoSignalComesOnceTheExtensionIsReleased) {
    ExtensionRig rig;
    rig.agent.setPhoneEvents(rig.serial, "7");
    rig.host.release();
    EXPECT_FALSE(rig.host.extensionAlive()) << "the timer holds no strong reference";
    EXPECT_FALSE(rig.host.tick());
    EXPECT_EQ(rig.host.workingSetSignals(), 0u);
}

// When no manager exists for the domain, the tick still succeeds, sends no signal and logs
// nothing.
TEST(Extension, NoManagerForTheDomainSkipsTheSignal) {
    ExtensionRig rig;
    rig.managers.setAnswersNone(true);
    rig.agent.setPhoneEvents(rig.serial, "7");
    EXPECT_TRUE(rig.host.tick());
    EXPECT_TRUE(rig.managers.signals().empty());
    EXPECT_TRUE(rig.log.lines().empty());
}

// The working set, trash, root and any folder path all get a PLEnumerator.
TEST(Extension, EveryContainerGetsAnEnumerator) {
    ExtensionRig rig;
    for (const fp::ItemIdentifier& c : {fp::kWorkingSet, fp::kTrashContainer, fp::kRootContainer,
                                        fp::ItemIdentifier("/sdcard/x")}) {
        auto e = rig.host.enumerator(c);
        EXPECT_TRUE(dynamic_cast<korvel_finder::PLEnumerator*>(e.get())) << c.text;
    }
}

// ---- Creating.

TEST(Extension, CreatingAFolderSendsOnlyMkdirAndCachesTheNewItem) {
    // Nothing completes until settle(). The progress is already complete by the completion.
    ExtensionRig rig;
    rig.backend->add_dir(rig.serial, "/sdcard/DCIM");
    rig.host.list(id("/sdcard/DCIM"));
    auto call = rig.host.create(HostItem::folder(id("/sdcard/DCIM"), "New"));
    EXPECT_EQ(call->completions, 0) << "the work runs on the queue";
    rig.host.settle();
    EXPECT_EQ(call->completions, 1);
    EXPECT_EQ(call->completedUnitsAtCompletion, 1) << "progress complete before the completion";
    ASSERT_TRUE(call->item) << (call->error ? call->error->code : 0);
    const PLItem& made = plItem(call->item);
    EXPECT_EQ(made.id(), id("/sdcard/DCIM/New"));
    EXPECT_TRUE(made.isFolder());
    EXPECT_EQ(made.size(), 0);
    EXPECT_EQ(made.modified(), rig.clock.now());
    EXPECT_FALSE(call->shouldFetchContent);
    EXPECT_EQ(call->stillToUpload, 0u);
    EXPECT_EQ(ItemCache::shared().get(id("/sdcard/DCIM/New")), call->item);
    EXPECT_TRUE(rig.backend->exists(rig.serial, "/sdcard/DCIM/New"));
    // ops[0] is the listing from setup; the creation itself sends only mkdir.
    auto ops = opsOf(rig.agent);
    EXPECT_EQ(Ops(ops.begin() + 1, ops.end()), Ops{"mkdir"});
    // The new folder is added to its parent's baseline at once. A creation raises no working-set
    // signal.
    EXPECT_TRUE(ChangeTracker::for_(rig.serial)
                    ->state()
                    .baselines["/sdcard/DCIM"]
                    .count("/sdcard/DCIM/New"));
    EXPECT_EQ(rig.host.workingSetSignals(), 0u) << "no signal after a creation";
}

// Before any listing, the root resolves to "/sdcard". The size, 5, is taken from the local file
// "12345", and exactly one push goes to the new path.
TEST(Extension, CreatingAFileStagesItsContentsAndPushes) {
    ExtensionRig rig;
    std::string local = rig.temp / "photo.jpg";
    ASSERT_TRUE(korvel_testing::write_file(local, "12345"));
    // Before any listing the root is "/sdcard".
    auto call = rig.host.create(HostItem::file(fp::kRootContainer, "photo.jpg"), local);
    rig.host.settle();
    ASSERT_TRUE(call->item);
    EXPECT_EQ(plItem(call->item).size(), 5);
    EXPECT_EQ(call->item->itemIdentifier(), id("/sdcard/photo.jpg"));
    EXPECT_EQ(rig.backend->file(rig.serial, "/sdcard/photo.jpg"), "12345");
    auto pushes = requestsOf(rig.agent, "push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0]["path"], "/sdcard/photo.jpg");
    EXPECT_EQ(rig.namesIn("rpc/upload").size(), 1u) << "staged uploads are the agent's to remove";
}

// The cases fail as follows. A file without contents gives fileWriteUnknown with a message. "File
// Already Exists" maps to filenameCollision. Silence maps to serverUnreachable. Each completes
// once with the progress done and caches nothing.
TEST(Extension, FailedCreationsGiveTheirErrors) {
    struct Case {
        const char* behaviour;
        bool withContents;
        std::optional<FakeHostAgent::Reply> reply;
        fp::Error error;
    } cases[] = {
        {"a file without contents", false, std::nullopt,
         fp::cocoaError(fp::CocoaErrorCode::fileWriteUnknown,
                        "Creating \u201cnote.txt\u201d failed on the phone: couldn't read the file "
                        "to upload")},
        {"a name that exists", true,
         FakeHostAgent::raw(R"({"ok":false,"error":"File Already Exists"})"),
         fp::fileProviderError(fp::FileProviderErrorCode::filenameCollision)},
        {"no answer", true, FakeHostAgent::silence(),
         fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable)},
    };
    for (const Case& c : cases) {
        ExtensionRig rig;
        std::string local = rig.temp / "note.txt";
        ASSERT_TRUE(korvel_testing::write_file(local, "n"));
        if (c.reply) rig.agent.script(*c.reply);
        auto call =
            rig.host.create(HostItem::file(id("/sdcard/Docs"), "note.txt"),
                            c.withContents ? std::optional<std::string>(local) : std::nullopt);
        rig.host.settle();
        EXPECT_EQ(call->completions, 1) << c.behaviour;
        EXPECT_FALSE(call->item) << c.behaviour;
        EXPECT_EQ(call->error, c.error) << c.behaviour;
        EXPECT_EQ(call->completedUnitsAtCompletion, 1) << c.behaviour;
        EXPECT_FALSE(ItemCache::shared().get(id("/sdcard/Docs/note.txt"))) << c.behaviour;
    }
}

// ---- Modifying.

struct Phone {
    ExtensionRig rig;
    Phone() {
        // a.jpg is given a modification date of 1000 and listed, so it is cached before any
        // modify.
        rig.backend->add_file(rig.serial, "/sdcard/DCIM/a.jpg", "old", 1000);
        rig.host.list(id("/sdcard/DCIM"));
    }
    // Builds the host's edited item: a new name and parent, but still a.jpg's identifier.
    std::shared_ptr<HostItem> edited(const char* name, const char* parent = "/sdcard/DCIM") {
        auto item = HostItem::file(id(parent), name);
        item->id = id("/sdcard/DCIM/a.jpg");
        return item;
    }
};

// The rename goes out as one request from the old to the new path. The cache entry moves, the
// tracker forces a check of DCIM, and one signal follows. The cached date, 1000, is kept.
TEST(Extension, ARenameMovesTheItemInCacheAndTrackerThenSignals) {
    Phone p;
    auto call = p.rig.host.modify(p.edited("b.jpg"), fp::fieldFilename);
    p.rig.host.settle();
    ASSERT_TRUE(call->item) << (call->error ? call->error->code : 0);
    EXPECT_EQ(call->item->itemIdentifier(), id("/sdcard/DCIM/b.jpg"));
    auto renames = requestsOf(p.rig.agent, "rename");
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0]["path"], "/sdcard/DCIM/a.jpg");
    EXPECT_EQ(renames[0]["to"], "/sdcard/DCIM/b.jpg");
    EXPECT_FALSE(ItemCache::shared().get(id("/sdcard/DCIM/a.jpg")));
    EXPECT_TRUE(ItemCache::shared().get(id("/sdcard/DCIM/b.jpg")));
    auto state = ChangeTracker::for_(p.rig.serial)->state();
    EXPECT_TRUE(state.forcedChecks.count("/sdcard/DCIM")) << "the tracker heard of the move";
    EXPECT_EQ(p.rig.host.workingSetSignals(), 1u);
    EXPECT_EQ(plItem(call->item).modified(), fp::Date{1000}) << "the cached date stays";
}

// Contents are pushed to the old path first, then renamed, so b.jpg ends up with the new bytes.
// The size is 7 for "edited!", and the date becomes now.
TEST(Extension, ContentsArePushedToTheOldPathBeforeARename) {
    Phone p;
    std::string local = p.rig.temp / "edit.jpg";
    ASSERT_TRUE(korvel_testing::write_file(local, "edited!"));
    auto call = p.rig.host.modify(p.edited("b.jpg"), fp::fieldContents | fp::fieldFilename, local);
    p.rig.host.settle();
    ASSERT_TRUE(call->item);
    auto ops = opsOf(p.rig.agent);
    EXPECT_EQ(Ops(ops.begin() + 1, ops.end()), (Ops{"push", "rename"}));
    EXPECT_EQ(requestsOf(p.rig.agent, "push")[0]["path"], "/sdcard/DCIM/a.jpg");
    EXPECT_EQ(p.rig.backend->file(p.rig.serial, "/sdcard/DCIM/b.jpg"), "edited!");
    EXPECT_EQ(plItem(call->item).size(), 7);
    EXPECT_EQ(plItem(call->item).modified(), p.rig.clock.now());
}

// A content-only save pushes in place and caches the returned item itself. It forces no checks and
// raises no signal.
TEST(Extension, AContentSaveAlonePushesInPlaceAndSignalsNothing) {
    Phone p;
    std::string local = p.rig.temp / "edit.jpg";
    ASSERT_TRUE(korvel_testing::write_file(local, "saved"));
    auto call = p.rig.host.modify(p.edited("a.jpg"), fp::fieldContents, local);
    p.rig.host.settle();
    ASSERT_TRUE(call->item);
    EXPECT_EQ(call->item->itemIdentifier(), id("/sdcard/DCIM/a.jpg"));
    EXPECT_EQ(plItem(call->item).size(), 5);
    EXPECT_EQ(plItem(call->item).modified(), p.rig.clock.now());
    EXPECT_EQ(p.rig.backend->file(p.rig.serial, "/sdcard/DCIM/a.jpg"), "saved");
    EXPECT_EQ(ItemCache::shared().get(id("/sdcard/DCIM/a.jpg")), call->item);
    EXPECT_EQ(p.rig.host.workingSetSignals(), 0u);
    EXPECT_TRUE(ChangeTracker::for_(p.rig.serial)->state().forcedChecks.empty());
}

// The failed push stops the operation before any rename, and a.jpg stays cached. The error and the
// log line both use the new name.
TEST(Extension, AFailedPushSendsNoRename) {
    Phone p;
    std::string local = p.rig.temp / "edit.jpg";
    ASSERT_TRUE(korvel_testing::write_file(local, "edited!"));
    p.rig.agent.script(FakeHostAgent::raw(R"({"ok":false,"error":"disk full"})"));
    auto call = p.rig.host.modify(p.edited("b.jpg"), fp::fieldContents | fp::fieldFilename, local);
    p.rig.host.settle();
    EXPECT_EQ(call->error,
              fp::cocoaError(fp::CocoaErrorCode::fileWriteUnknown,
                             "Saving \u201cb.jpg\u201d failed on the phone: disk full"));
    EXPECT_TRUE(requestsOf(p.rig.agent, "rename").empty());
    EXPECT_TRUE(ItemCache::shared().get(id("/sdcard/DCIM/a.jpg")));
    EXPECT_EQ(p.rig.log.lines(),
              std::vector<std::string>{"Korvel[ext]: Saving \u201cb.jpg\u201d failed: disk full"});
}

// After a failed rename, the parent is listed fresh to see what the phone did. If b is there and a
// is gone, the rename counts as done. If both are there, the agent's error stands.
TEST(Extension, AFailedRenameCountsWhenThePhoneShowsItDone) {
    struct Case {
        const char* behaviour;
        bool oldStays;
        bool succeeds;
    } cases[] = {
        {"new path there, old path gone", false, true},
        {"both paths there", true, false},
    };
    for (const Case& c : cases) {
        Phone p;
        // The agent reports a failure, though the phone made the move.
        p.rig.agent.script(FakeHostAgent::raw(R"({"ok":false,"error":"verify timed out"})"));
        p.rig.backend->add_file(p.rig.serial, "/sdcard/DCIM/b.jpg", "old");
        if (!c.oldStays)
            (void)p.rig.backend->delete_entry(p.rig.serial, "/sdcard/DCIM/a.jpg", false);
        auto call = p.rig.host.modify(p.edited("b.jpg"), fp::fieldFilename);
        p.rig.host.settle();
        EXPECT_EQ(call->completions, 1) << c.behaviour;
        if (c.succeeds) {
            ASSERT_TRUE(call->item) << c.behaviour;
            EXPECT_EQ(call->item->itemIdentifier(), id("/sdcard/DCIM/b.jpg"));
        } else {
            EXPECT_EQ(call->error,
                      fp::cocoaError(fp::CocoaErrorCode::fileWriteUnknown,
                                     "Moving \u201ca.jpg\u201d failed on the phone: verify "
                                     "timed out"))
                << c.behaviour;
        }
        auto lists = requestsOf(p.rig.agent, "list");
        EXPECT_EQ(lists.back()["fresh"], true) << c.behaviour;
    }
}

// A date-only modify sends nothing past the setup listing. The size comes from the host item, 42,
// but the date comes from the cache, 1000.
TEST(Extension, AModifyOfTheDateAloneSendsNothing) {
    Phone p;
    auto item = p.edited("a.jpg");
    item->size = 42;
    item->modified = fp::Date{5};
    auto call = p.rig.host.modify(item, fp::fieldContentModificationDate);
    p.rig.host.settle();
    ASSERT_TRUE(call->item);
    EXPECT_EQ(plItem(call->item).size(), 42);
    EXPECT_EQ(plItem(call->item).modified(), fp::Date{1000}) << "the cached date wins";
    EXPECT_EQ(opsOf(p.rig.agent), Ops{"list"});
    EXPECT_EQ(p.rig.host.workingSetSignals(), 0u);

    // Without a cache entry, the result has size 0 and no date.
    ItemCache::shared().clear();
    auto uncached = p.rig.host.modify(p.edited("a.jpg"), fp::fieldContentModificationDate);
    p.rig.host.settle();
    ASSERT_TRUE(uncached->item);
    EXPECT_EQ(plItem(uncached->item).size(), 0);
    EXPECT_FALSE(plItem(uncached->item).modified());
}

// A move drops the folder and everything cached below it. Only the folder is cached at its new
// place; its children there are not cached until listed.
TEST(Extension, MovingAFolderDropsEverythingCachedBelowIt) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/Old/x.jpg", "x");
    rig.host.list(fp::kRootContainer);
    rig.host.list(id("/sdcard/Old"));
    auto folder = HostItem::folder(id("/sdcard/Pictures"), "Old");
    folder->id = id("/sdcard/Old");
    rig.backend->add_dir(rig.serial, "/sdcard/Pictures");
    auto call = rig.host.modify(folder, fp::fieldParentItemIdentifier);
    rig.host.settle();
    ASSERT_TRUE(call->item);
    EXPECT_FALSE(ItemCache::shared().get(id("/sdcard/Old")));
    EXPECT_FALSE(ItemCache::shared().get(id("/sdcard/Old/x.jpg")));
    EXPECT_FALSE(ItemCache::shared().get(id("/sdcard/Pictures/Old/x.jpg")));
    EXPECT_TRUE(ItemCache::shared().get(id("/sdcard/Pictures/Old")));
    EXPECT_TRUE(rig.backend->exists(rig.serial, "/sdcard/Pictures/Old/x.jpg"));
}

// ---- Deleting.

TEST(Extension, DeletingAsksThePhoneWhatAnUncachedItemIs) {
    // An uncached item is looked up through a fresh listing of its parent, "/sdcard". A found
    // folder is deleted with is_dir true. An item already gone sends no delete. When the listing
    // goes unanswered, the item is deleted as a file. None of these is an error.
    struct Case {
        const char* behaviour;
        bool onPhone;
        bool listingAnswers;
        Ops ops;
        const char* isDir;  // of the delete request, if any
    } cases[] = {
        {"an uncached folder", true, true, {"list", "delete"}, "true"},
        {"gone already", false, true, {"list"}, nullptr},
        {"no listing: deleted as a file", true, false, {"list", "delete"}, "false"},
    };
    for (const Case& c : cases) {
        ExtensionRig rig;
        if (c.onPhone) rig.backend->add_file(rig.serial, "/sdcard/Old/x", "x");
        if (!c.listingAnswers) rig.agent.script(FakeHostAgent::silence());
        auto call = rig.host.remove(id("/sdcard/Old"));
        rig.host.settle();
        EXPECT_EQ(call->completions, 1) << c.behaviour;
        EXPECT_FALSE(call->error) << c.behaviour;
        EXPECT_EQ(call->completedUnitsAtCompletion, 1) << c.behaviour;
        EXPECT_EQ(opsOf(rig.agent), c.ops) << c.behaviour;
        auto lists = requestsOf(rig.agent, "list");
        EXPECT_EQ(lists[0]["path"], "/sdcard");
        EXPECT_EQ(lists[0]["fresh"], true);
        auto deletes = requestsOf(rig.agent, "delete");
        if (c.isDir) {
            ASSERT_EQ(deletes.size(), 1u) << c.behaviour;
            // dump() gives the JSON text "true" or "false" to compare.
            EXPECT_EQ(deletes[0]["is_dir"].dump(), c.isDir) << c.behaviour;
        }
    }
}

// Deleting a cached folder sends is_dir true. It drops the folder's cached tree and its baseline,
// and removes it from the root's baseline, with no signal.
TEST(Extension, DeletingACachedFolderRemovesItsTreeAndTellsTheTracker) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/DCIM/a.jpg", "a");
    rig.host.list(fp::kRootContainer);
    rig.host.list(id("/sdcard/DCIM"));
    auto call = rig.host.remove(id("/sdcard/DCIM"));
    rig.host.settle();
    EXPECT_FALSE(call->error);
    EXPECT_EQ(requestsOf(rig.agent, "delete")[0]["is_dir"], true);
    EXPECT_FALSE(ItemCache::shared().get(id("/sdcard/DCIM")));
    EXPECT_FALSE(ItemCache::shared().get(id("/sdcard/DCIM/a.jpg")));
    auto state = ChangeTracker::for_(rig.serial)->state();
    EXPECT_FALSE(state.baselines.count("/sdcard/DCIM"));
    EXPECT_FALSE(state.baselines[""].count("/sdcard/DCIM"));
    EXPECT_EQ(rig.host.workingSetSignals(), 0u) << "no signal after a deletion";

    // A refusal keeps everything as it was.
    rig.backend->add_file(rig.serial, "/sdcard/b.jpg", "b");
    rig.host.list(fp::kRootContainer);
    // The agent's "No such object" refusal maps to noSuchItem and leaves b.jpg cached.
    rig.agent.script(FakeHostAgent::raw(R"({"ok":false,"error":"No such object"})"));
    auto refused = rig.host.remove(id("/sdcard/b.jpg"));
    rig.host.settle();
    EXPECT_EQ(refused->error, fp::fileProviderError(fp::FileProviderErrorCode::noSuchItem));
    EXPECT_TRUE(ItemCache::shared().get(id("/sdcard/b.jpg")));
}

}  // namespace
