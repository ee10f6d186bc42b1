// Folder, working-set and search enumerators, and the change collection the
// working set answers with, driven by the scripted host on the fake clock.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "finder/extension/change_tracker.hpp"
#include "finder/extension/enumerators.hpp"
#include "finder/extension/item_cache.hpp"
#include "testing/provider/extension_rig.hpp"
#include "tests/finder/extension_helpers.hpp"

namespace {

using korvel_core::Json;
using korvel_finder::ChangeTracker;
using korvel_finder::ItemCache;
using korvel_testing::ExtensionRig;
using korvel_testing::FakeHostAgent;
using korvel_testing::idsOf;
using korvel_testing::requestsOf;
using Ids = std::set<std::string>;

// Serial-keyed lookup: the tracker returned here is the one whose state the rig's host updates.
// The tests therefore read state() snapshots through it.
std::shared_ptr<ChangeTracker> trackerOf(const ExtensionRig& rig) {
    return ChangeTracker::for_(rig.serial);
}

// Builds one entry the way the agent answers it. The name is the text after the last slash, so
// "/sdcard/F/a" gives "a". The modification date is always 100.
Json entry(const std::string& path, const char* kind = "File", int size = 1) {
    return Json{{"name", path.substr(path.rfind('/') + 1)},
                {"path", path},
                {"kind", kind},
                {"size", size},
                {"modified", 100}};
}

// Wraps the entries in a successful answer rooted at "/sdcard". With no total the key is left out,
// and the enumerator then treats the answer as a whole single-page listing.
std::string listing(std::vector<Json> entries, std::optional<int> total) {
    Json answer{{"ok", true}, {"entries", entries}, {"root", "/sdcard"}};
    if (total) answer["total"] = *total;
    return answer.dump();
}

// The %03d format gives f000 to f449, so the names sort in creation order. With 200 per page, the
// requests go to offsets 0, 200 and 400. The third page returns 50 entries, reaching 400 + 50 =
// 450, the total, so it hands out no further token.
TEST(Enumerator, PagesA450EntryFolderAndRecordsItsBaselineAtTheEnd) {
    ExtensionRig rig;
    for (int i = 0; i < 450; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/sdcard/Big/f%03d", i);
        rig.backend->add_file(rig.serial, name, "x");
    }
    auto listed = rig.host.list(fp::ItemIdentifier("/sdcard/Big"));
    EXPECT_FALSE(listed.error);
    EXPECT_EQ(listed.items.size(), 450u);
    // Each token is the decimal offset of the page that follows. Only the first two pages produce
    // one.
    EXPECT_EQ(listed.tokens, (std::vector<std::string>{"200", "400"}));
    auto lists = requestsOf(rig.agent, "list");
    ASSERT_EQ(lists.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lists[i]["offset"], 200 * i);
        EXPECT_EQ(lists[i]["limit"], 200);
        // Enumerator pages ask with fresh false. The change collection's listings further down ask
        // with fresh true and a limit of 1000000.
        EXPECT_EQ(lists[i]["fresh"], false);
    }
    auto state = trackerOf(rig)->state();
    // The baseline holds all 450 children at once, which shows it is written only after the last
    // page rather than page by page.
    EXPECT_EQ(state.baselines["/sdcard/Big"].size(), 450u);
    // list() leaves its enumerator open, so the folder counts one open enumerator.
    EXPECT_EQ(state.openEnumerators["/sdcard/Big"], 1);
    EXPECT_TRUE(rig.agent.violations().empty());
}

// The scripted answers are consumed in order, one per list request. The tokens are those handed
// out before the listing ends.
TEST(Enumerator, AnswersEndTheListingAsTheirCountsSay) {
    struct Case {
        const char* behaviour;
        std::vector<std::string> answers;
        size_t items;
        std::vector<std::string> tokens;
        bool baseline;
    } cases[] = {
        {"an answer without a total is one page",
         {listing({entry("/sdcard/F/a"), entry("/sdcard/F/b")}, std::nullopt)},
         2,
         {},
         true},
        {"a page with no entries ends the listing though the total is larger",
         {listing({entry("/sdcard/F/a")}, 5), listing({}, 5)},
         1,
         {"1"},
         true},
        {"entries that cannot be read still count toward the next offset",
         {listing({Json{{"name", "x"}}, entry("/sdcard/F/a")}, 3),
          listing({entry("/sdcard/F/b")}, 3)},
         2,
         {"2"},
         true},
    };
    // Each case gets its own rig, so the scripted answers and recorded state of one case do not
    // reach the next.
    for (const Case& c : cases) {
        ExtensionRig rig;
        for (const std::string& a : c.answers) rig.agent.script(FakeHostAgent::raw(a));
        auto listed = rig.host.list(fp::ItemIdentifier("/sdcard/F"));
        EXPECT_FALSE(listed.error) << c.behaviour;
        EXPECT_EQ(listed.items.size(), c.items) << c.behaviour;
        EXPECT_EQ(listed.tokens, c.tokens) << c.behaviour;
        // Every case here reaches the end of its listing, so each records a baseline.
        EXPECT_EQ(trackerOf(rig)->state().baselines.count("/sdcard/F"), c.baseline ? 1u : 0u)
            << c.behaviour;
    }
}

// The first answer claims a total of 2 but has one entry, so it leaves a next token. The second
// initial page, with another sort order, restarts at offset 0 and gets the scripted answer with
// total 1. The baseline then holds only "new": the entry from the abandoned listing is not kept.
TEST(Enumerator, AFirstPageDropsAStaleHalfListing) {
    ExtensionRig rig;
    rig.agent.script(FakeHostAgent::raw(listing({entry("/sdcard/F/old")}, 2)));
    rig.agent.script(FakeHostAgent::raw(listing({entry("/sdcard/F/new")}, 1)));
    auto half = rig.host.listPage(fp::ItemIdentifier("/sdcard/F"), fp::kInitialPageSortedByName);
    ASSERT_TRUE(half.next);
    // The host starts over instead of going on.
    auto again = rig.host.listPage(fp::ItemIdentifier("/sdcard/F"), fp::kInitialPageSortedByDate);
    EXPECT_FALSE(again.next);
    auto baseline = trackerOf(rig)->state().baselines["/sdcard/F"];
    EXPECT_EQ(baseline.size(), 1u);
    EXPECT_TRUE(baseline.count("/sdcard/F/new"));
}

// With no reply, the page fails in the file provider domain with -1004, the unreachable error the
// test name refers to. Nothing is recorded, neither a baseline nor partial pages, so a failed
// first page leaves no half-kept listing.
TEST(Enumerator, UnansweredPageFailsUnreachableAndRecordsNothing) {
    ExtensionRig rig;
    rig.agent.script(FakeHostAgent::silence());
    auto page = rig.host.listPage(fp::ItemIdentifier("/sdcard/F"), fp::kInitialPageSortedByName);
    ASSERT_TRUE(page.error);
    EXPECT_EQ(page.error->code, -1004);
    EXPECT_EQ(page.error->domain, fp::kFileProviderErrorDomain);
    EXPECT_TRUE(page.items.empty());
    auto state = trackerOf(rig)->state();
    EXPECT_TRUE(state.baselines.empty());
    EXPECT_TRUE(state.pages.empty());
}

// Only a plain non-negative decimal that fits int64 is taken as an offset. A minus sign, trailing
// letters, the empty token and a 0xff byte all fall back to 0. So do twenty nines, which exceed
// the int64 maximum of 9223372036854775807, and the initial sorted-page token.
TEST(Enumerator, PageTokensAreDecimalOffsetsAndAnythingElseIsTheStart) {
    struct Case {
        fp::Bytes token;
        int64_t offset;
    } cases[] = {
        {fp::bytesOf("200"), 200},
        {fp::bytesOf("0"), 0},
        {fp::bytesOf("-5"), 0},
        {fp::bytesOf("12a"), 0},
        {fp::bytesOf(""), 0},
        {fp::Bytes{0xff, 0x31}, 0},
        {fp::bytesOf("99999999999999999999"), 0},
        {fp::kInitialPageSortedByName.bytes, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(korvel_finder::pageOffset(fp::Page{c.token}), c.offset) << fp::textOf(c.token);
    ExtensionRig rig;
    // An unreadable token passed to listPage sends a request for offset 0.
    rig.host.listPage(fp::kRootContainer, fp::Page{fp::bytesOf("next please")});
    auto lists = requestsOf(rig.agent, "list");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["offset"], 0);
}

// The next offset is the page's offset plus its entry count. When that sum would exceed the int64
// maximum, the listing ends instead of wrapping. The maximum plus 2, and the maximum minus 1 plus
// 2, both overflow. The maximum minus 2 plus 1 lands on the maximum minus 1, which still fits and
// stays below the total.
TEST(Enumerator, APageAtTheLargestOffsetEndsTheListingInsteadOfWrapping) {
    constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* behaviour;
        int64_t offset;
        size_t entries;
        std::optional<std::string> next;
    } cases[] = {
        {"the largest offset", kLargest, 2, std::nullopt},
        {"one short of it", kLargest - 1, 2, std::nullopt},
        {"room for exactly the page", kLargest - 2, 1, std::to_string(kLargest - 1)},
    };
    for (const Case& c : cases) {
        ExtensionRig rig;
        std::vector<Json> entries;
        for (size_t i = 0; i < c.entries; ++i)
            entries.push_back(entry("/sdcard/F/e" + std::to_string(i)));
        // A total of the int64 maximum keeps the total from ending any case, so only the overflow
        // rule decides.
        Json answer{{"ok", true}, {"entries", entries}, {"total", kLargest}};
        rig.agent.script(FakeHostAgent::raw(answer.dump()));
        auto page = rig.host.listPage(fp::ItemIdentifier("/sdcard/F"),
                                      fp::Page{fp::bytesOf(std::to_string(c.offset))});
        EXPECT_FALSE(page.error) << c.behaviour;
        EXPECT_EQ(page.items.size(), c.entries) << c.behaviour;
        EXPECT_EQ(page.next ? std::optional(fp::textOf(page.next->bytes)) : std::nullopt, c.next)
            << c.behaviour;
        auto lists = requestsOf(rig.agent, "list");
        ASSERT_EQ(lists.size(), 1u) << c.behaviour;
        // The requested offset is the token's decimal value exactly as given.
        EXPECT_EQ(lists[0]["offset"], c.offset) << c.behaviour;
    }
}

// The root container is sent to the agent as the empty path, and its baseline is keyed by "". Its
// items still report the root container identifier as their parent.
TEST(Enumerator, TheRootIsListedWithTheEmptyPathAndParentsItsItems) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/a.jpg", "jpeg");
    auto listed = rig.host.list(fp::kRootContainer);
    ASSERT_EQ(listed.items.size(), 1u);
    EXPECT_EQ(listed.items[0]->parentItemIdentifier(), fp::kRootContainer);
    EXPECT_EQ(requestsOf(rig.agent, "list")[0]["path"], "");
    EXPECT_TRUE(trackerOf(rig)->state().baselines.count(""));
}

// Both special containers answer one empty final page without contacting the agent. They are also
// never entered in the open-enumerator count.
TEST(Enumerator, WorkingSetAndTrashListNothingAndNeverCountAsOpen) {
    ExtensionRig rig;
    for (const fp::ItemIdentifier& container : {fp::kWorkingSet, fp::kTrashContainer}) {
        auto page = rig.host.listPage(container, fp::kInitialPageSortedByName);
        EXPECT_TRUE(page.items.empty());
        EXPECT_FALSE(page.next);
        EXPECT_FALSE(page.error);
    }
    EXPECT_TRUE(rig.agent.requests().empty());
    EXPECT_TRUE(trackerOf(rig)->state().openEnumerators.empty());
}

// Two enumerators on one folder count 2. A second invalidate of the same enumerator changes
// nothing. When both are destroyed at the end of scope, only b still subtracts, and the folder's
// entry disappears once its count reaches zero.
TEST(Enumerator, OpenCountClosesOnceWhetherInvalidatedOrDestroyed) {
    ExtensionRig rig;
    {
        auto a = rig.host.enumerator(fp::ItemIdentifier("/sdcard/F"));
        auto b = rig.host.enumerator(fp::ItemIdentifier("/sdcard/F"));
        EXPECT_EQ(trackerOf(rig)->state().openEnumerators["/sdcard/F"], 2);
        a->invalidate();
        a->invalidate();
        EXPECT_EQ(trackerOf(rig)->state().openEnumerators["/sdcard/F"], 1);
    }
    EXPECT_TRUE(trackerOf(rig)->state().openEnumerators.empty());
}

// Records what a change enumeration reports. The test fails if an answer claims more changes are
// pending.
class AnchorRecorder final : public fp::ChangeObserver {
  public:
    std::optional<fp::SyncAnchor> anchor;
    std::optional<fp::Error> error;
    int reports = 0;
    void didUpdateItems(const std::vector<fp::ItemRef>&) override { ++reports; }
    void didDeleteItemsWithIdentifiers(const std::vector<fp::ItemIdentifier>&) override {
        ++reports;
    }
    void finishEnumeratingChangesUpToSyncAnchor(const fp::SyncAnchor& a, bool more) override {
        EXPECT_FALSE(more);
        anchor = a;
    }
    void finishEnumeratingWithError(const fp::Error& e) override { error = e; }
};

// A folder enumerator reports no changes of its own. It returns the given anchor unchanged, makes
// no reports and sends no requests, whatever the anchor text is.
TEST(Enumerator, AFolderAnswersChangesWithTheAnchorItWasGiven) {
    ExtensionRig rig;
    auto folder = rig.host.enumerator(fp::ItemIdentifier("/sdcard/F"));
    AnchorRecorder recorder;
    fp::SyncAnchor given{fp::bytesOf("whatever|7")};
    folder->enumerateChanges(recorder, given);
    EXPECT_EQ(recorder.anchor, given);
    EXPECT_EQ(recorder.reports, 0);
    EXPECT_TRUE(rig.agent.requests().empty());
}

// The anchor text is "<epoch>|<generation>"; after the first sync it is "e1|0".
TEST(Enumerator, ANewRefreshEpochExpiresTheAnchorOnceThenTheCurrentOneIsAccepted) {
    ExtensionRig rig;
    rig.agent.setRefresh(rig.serial, "e1");
    rig.backend->add_file(rig.serial, "/sdcard/a.jpg", "jpeg");
    rig.host.list(fp::kRootContainer);
    auto first = rig.host.syncWorkingSet();
    EXPECT_FALSE(first.error);
    EXPECT_EQ(fp::textOf(rig.host.anchor()->bytes), "e1|0");

    // A trailing newline on the epoch is dropped, since the anchor afterwards begins "e2|".
    rig.agent.setRefresh(rig.serial, "e2\n");
    // The sync still carries the expired anchor, so it is expired once. The anchor the host then
    // asks for already has the new epoch.
    auto expired = rig.host.syncWorkingSet();
    EXPECT_TRUE(expired.expired);
    EXPECT_FALSE(expired.error) << "the anchor asked for afterwards carries the new epoch";
    EXPECT_EQ(fp::textOf(rig.host.anchor()->bytes).substr(0, 3), "e2|");
    EXPECT_EQ(idsOf(expired.updated), (Ids{"/sdcard/a.jpg"}))
        << "a refresh forgets every baseline, so the open root comes back whole";
    EXPECT_EQ(rig.log.lines(),
              (std::vector<std::string>{"Korvel[ext]: working-set anchor expired (refresh) for " +
                                        rig.serial}));

    // An anchor that cannot be read counts as another epoch.
    auto ws = rig.host.enumerator(fp::kWorkingSet);
    AnchorRecorder recorder;
    // "no bar" has no '|' to split on. It is treated as a different epoch and finishes with error
    // -1002 rather than a list of changes.
    ws->enumerateChanges(recorder, fp::SyncAnchor{fp::bytesOf("no bar")});
    ASSERT_TRUE(recorder.error);
    EXPECT_EQ(recorder.error->code, -1002);
}

// Search sends one request rooted at the empty path and finishes exactly once with no next page.
TEST(Enumerator, SearchIsOnePageAndNeverAnError) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/DCIM/cat.jpg", "jpeg");
    rig.backend->add_file(rig.serial, "/sdcard/Docs/cat.txt", "text");
    auto found = rig.host.search("cat");
    EXPECT_EQ(idsOf(found.results), (Ids{"/sdcard/DCIM/cat.jpg", "/sdcard/Docs/cat.txt"}));
    EXPECT_EQ(found.finishes, 1);
    EXPECT_FALSE(found.next);
    auto searches = requestsOf(rig.agent, "search");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0]["path"], "");
    EXPECT_EQ(searches[0]["query"], "cat");

    // When the search goes unanswered, it waits at least 60 s on the fake clock. It still finishes
    // once, with empty results and no error.
    rig.agent.script(FakeHostAgent::silence());
    fp::Date start = rig.clock.now();
    auto timedOut = rig.host.search("dog");
    EXPECT_TRUE(timedOut.results.empty());
    EXPECT_EQ(timedOut.finishes, 1);
    EXPECT_GE(rig.clock.now() - start, 60.0);
}

// ---- Change collection.

TEST(Collection, ForcedFolderWithoutBaselineReportsEveryChildAndGetsOne) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/F/a", "1");
    rig.backend->add_file(rig.serial, "/sdcard/F/b", "2");
    auto tracker = trackerOf(rig);
    // A move into the folder forces it.
    auto moved = std::make_shared<korvel_finder::PLItem>(fp::ItemIdentifier("/sdcard/F/a"),
                                                         fp::ItemIdentifier("/sdcard/F"), "a",
                                                         false, 1, std::nullopt);
    // The move comes from "/sdcard/F/z" with no cached descendants, into F, which forces F. F has
    // no baseline yet, so collection lists it whole, reports both children as updated, records
    // them as its baseline, and steps the generation from 0 to 1.
    tracker->noteMoved("/sdcard/F/z", {}, *moved, "/sdcard/F", "/sdcard/F");
    auto changes = tracker->collectChanges(rig.serial);
    EXPECT_EQ(idsOf(changes.updated), (Ids{"/sdcard/F/a", "/sdcard/F/b"}));
    auto state = tracker->state();
    EXPECT_EQ(state.baselines["/sdcard/F"].size(), 2u);
    EXPECT_EQ(state.generation, 1);
    // Collection listings fetch the whole folder in one request with fresh set.
    for (const Json& r : requestsOf(rig.agent, "list")) {
        EXPECT_EQ(r["limit"], 1000000);
        EXPECT_EQ(r["fresh"], true);
    }
}

// Both folders are listed, so both have baselines and cached items. The 3 s advance makes F's
// check due.
TEST(Collection, AVanishedChildIsDeletedWithItsBaselinesAndCachedTree) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/F/keep", "1");
    rig.backend->add_file(rig.serial, "/sdcard/F/Sub/deep", "2");
    rig.host.list(fp::ItemIdentifier("/sdcard/F"));
    rig.host.list(fp::ItemIdentifier("/sdcard/F/Sub"));
    ASSERT_TRUE(ItemCache::shared().get(fp::ItemIdentifier("/sdcard/F/Sub/deep")));
    (void)rig.backend->delete_entry(rig.serial, "/sdcard/F/Sub", true);
    rig.clock.advance(3);

    auto changes = rig.host.syncWorkingSet();
    // Only Sub is reported as deleted; "deep" is not listed separately. Sub's baseline and
    // everything cached under it are dropped, while "keep" stays cached.
    EXPECT_EQ(idsOf(changes.deleted), (Ids{"/sdcard/F/Sub"}));
    EXPECT_TRUE(changes.updated.empty());
    auto state = trackerOf(rig)->state();
    EXPECT_FALSE(state.baselines.count("/sdcard/F/Sub"));
    EXPECT_EQ(state.baselines["/sdcard/F"].size(), 1u);
    EXPECT_FALSE(ItemCache::shared().get(fp::ItemIdentifier("/sdcard/F/Sub")));
    EXPECT_FALSE(ItemCache::shared().get(fp::ItemIdentifier("/sdcard/F/Sub/deep")));
    EXPECT_TRUE(ItemCache::shared().get(fp::ItemIdentifier("/sdcard/F/keep")));
}

// The answer claims a total of 2 but carries one entry. A listing shorter than its total is not
// trusted to show deletions, so b keeps its place in the baseline.
TEST(Collection, AShortListingReportsNoDeletions) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/F/a", "1");
    rig.backend->add_file(rig.serial, "/sdcard/F/b", "2");
    rig.host.list(fp::ItemIdentifier("/sdcard/F"));
    rig.clock.advance(3);
    // The agent answers with one entry of the folder's two.
    rig.agent.script(FakeHostAgent::raw(listing({entry("/sdcard/F/a", "File", 1)}, 2)));
    auto changes = rig.host.syncWorkingSet();
    EXPECT_TRUE(changes.deleted.empty());
    EXPECT_EQ(trackerOf(rig)->state().baselines["/sdcard/F"].size(), 2u)
        << "the children left out keep their stamps";

    // A whole answer later reports what really went.
    (void)rig.backend->delete_entry(rig.serial, "/sdcard/F/b", false);
    rig.clock.advance(100);
    // After the real deletion, a due check with a whole answer reports b as gone.
    EXPECT_EQ(idsOf(rig.host.syncWorkingSet().deleted), (Ids{"/sdcard/F/b"}));
}

// An unanswered check reports nothing and no error. It keeps the baseline as it was and leaves the
// generation at 0. It schedules the next try 12 s ahead.
TEST(Collection, AnUnansweredCheckIsRetriedIn12SecondsWithTheBaselineKept) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/F/a", "1");
    rig.host.list(fp::ItemIdentifier("/sdcard/F"));
    auto before = trackerOf(rig)->state().baselines;
    rig.clock.advance(3);
    rig.agent.script(FakeHostAgent::silence());
    auto changes = rig.host.syncWorkingSet();
    EXPECT_TRUE(changes.updated.empty() && changes.deleted.empty() && !changes.error);
    auto state = trackerOf(rig)->state();
    EXPECT_EQ(state.baselines, before);
    EXPECT_NEAR(state.nextCheck["/sdcard/F"] - rig.clock.now(), 12.0, 1e-6);
    EXPECT_EQ(state.generation, 0);
}

// The next check waits the larger of five times the listing's duration and the check gap. The gap
// is 3 s, or 60 s with a phone events token. Worked through: 2 s gives 10. A quick listing gives
// the 3 s gap. With events, 10 < 60 gives 60, and 20 × 5 = 100 gives 100.
TEST(Collection, TheNextCheckWaitsFiveTimesTheListingOrTheCheckGap) {
    struct Case {
        const char* behaviour;
        bool phoneEvents;  // a present event token makes the gap 60 s
        double listing;
        double wait;
    } cases[] = {
        {"a 2 s listing waits 10 s", false, 2, 10},
        {"a quick listing waits the 3 s gap", false, 0, 3},
        {"with phone events the gap is 60 s", true, 2, 60},
        {"a 20 s listing waits 100 s", true, 20, 100},
    };
    for (const Case& c : cases) {
        ExtensionRig rig;
        rig.backend->add_file(rig.serial, "/sdcard/F/a", "1");
        rig.host.list(fp::ItemIdentifier("/sdcard/F"));
        if (c.phoneEvents) rig.agent.setPhoneEvents(rig.serial, "1");
        rig.clock.advance(100);  // due in any case
        rig.agent.script(FakeHostAgent::serveAfter(c.listing));
        rig.host.syncWorkingSet();
        // The wait is measured after the sync, so the listing's own time on the fake clock is
        // already spent.
        double wait = trackerOf(rig)->state().nextCheck["/sdcard/F"] - rig.clock.now();
        // The request client looks for the answer every 12 ms.
        EXPECT_NEAR(wait, c.wait, 0.1) << c.behaviour;
    }
}

// With nothing watched and no pending work, collection sends no request, writes no baselines file
// and leaves the generation at 0.
TEST(Collection, NothingDueSendsNothingAndPendingDeletionsAloneAdvanceTheGeneration) {
    ExtensionRig rig;
    auto tracker = trackerOf(rig);
    auto idle = tracker->collectChanges(rig.serial);
    EXPECT_TRUE(idle.updated.empty() && idle.deleted.empty());
    EXPECT_TRUE(rig.agent.requests().empty());
    EXPECT_FALSE(rig.exists("rpc/baselines/" + rig.serial + ".json"));
    EXPECT_EQ(tracker->state().generation, 0);

    // A moved folder's cached children are reported as gone, even when the
    // folders the move forced go unanswered; one step of the generation.
    auto moved = std::make_shared<korvel_finder::PLItem>(
        fp::ItemIdentifier("/sdcard/New"), fp::kRootContainer, "New", false, 1, std::nullopt);
    // The cached set includes the moved folder itself, but only its descendants come back as
    // deleted.
    tracker->noteMoved("/sdcard/Old", {"/sdcard/Old", "/sdcard/Old/x", "/sdcard/Old/y"}, *moved, "",
                       "");
    // With the agent not listening, the folders the move forces get no answer. The pending
    // deletions are still reported and then cleared.
    rig.agent.setListening(false);
    auto changes = tracker->collectChanges(rig.serial);
    EXPECT_EQ(idsOf(changes.deleted), (Ids{"/sdcard/Old/x", "/sdcard/Old/y"}));
    EXPECT_TRUE(changes.updated.empty());
    EXPECT_EQ(tracker->state().generation, 1);
    EXPECT_TRUE(tracker->state().pendingDeletes.empty());
}

// Closing F stops it being watched. After 200 s, only a full recheck, started by a new phone
// events token, lists it.
TEST(Collection, AFullRecheckWaitsTenSecondsAfterThePreviousOne) {
    ExtensionRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/F/a", "1");
    rig.host.list(fp::ItemIdentifier("/sdcard/F"));
    rig.host.close(fp::ItemIdentifier("/sdcard/F"));
    auto tracker = trackerOf(rig);
    rig.clock.advance(200);  // no longer watched: only a full recheck lists it
    rig.agent.setPhoneEvents(rig.serial, "1");
    tracker->collectChanges(rig.serial);  // starts a full recheck
    size_t lists = requestsOf(rig.agent, "list").size();

    rig.clock.advance(4);
    rig.agent.setPhoneEvents(rig.serial, "2");
    tracker->notePhoneEvents(std::string("2"));
    // The new token is noted 4 s after the previous full recheck. Full rechecks are at least 10 s
    // apart, so nothing is due and no list is sent.
    EXPECT_FALSE(tracker->hasDueWork(rig.clock.now())) << "4 s after the previous one";
    tracker->collectChanges(rig.serial);
    EXPECT_EQ(requestsOf(rig.agent, "list").size(), lists);

    // This brings the total to 10 s since the previous recheck, so the recheck runs and lists F
    // once more.
    rig.clock.advance(6);
    EXPECT_TRUE(tracker->hasDueWork(rig.clock.now()));
    tracker->collectChanges(rig.serial);
    EXPECT_EQ(requestsOf(rig.agent, "list").size(), lists + 1);
}

}  // namespace

namespace {

// The host may invalidate an enumerator on one thread while it invalidates or
// destroys it on another: the folder's open count drops by exactly one.
TEST(EnumeratorThreads, InvalidatingFromTwoThreadsAtOnceClosesTheCountOnce) {
    korvel_testing::ProviderRig rig;
    auto tracker = ChangeTracker::for_(rig.serial);
    // This enumerator stays open throughout, so F's count stays at 1 and its entry never
    // disappears. A count of 1 after each round shows the racing enumerator was closed exactly
    // once.
    korvel_finder::PLEnumerator stays(fp::ItemIdentifier("/sdcard/F"), rig.serial);
    for (int round = 0; round < 200; ++round) {
        auto racing = std::make_unique<korvel_finder::PLEnumerator>(fp::ItemIdentifier("/sdcard/F"),
                                                                    rig.serial);
        // Two concurrent invalidates followed by destruction make three attempts to close the same
        // enumerator. The 200 rounds give the race many chances to double-close.
        std::thread other([&] { racing->invalidate(); });
        racing->invalidate();
        other.join();
        racing.reset();
        ASSERT_EQ(tracker->state().openEnumerators["/sdcard/F"], 1) << "round " << round;
    }
}

}  // namespace
