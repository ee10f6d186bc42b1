// The change tracker: signal tokens, baselines and their file, anchors, and
// the bookkeeping of enumerations and writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "finder/extension/change_tracker.hpp"
#include "finder/extension/signals.hpp"
#include "finder/platform/files.hpp"
#include "testing/provider/provider_rig.hpp"

namespace {

using korvel_finder::ChangeTracker;
using korvel_finder::PLItem;
using korvel_finder::PLItemRef;
using korvel_testing::ProviderRig;
using Baselines = ChangeTracker::Baselines;
using Keys = std::set<std::string>;

// Builds a test item whose identifier is the path, whose parent is the root container and whose
// name is the text after the last '/', dated 2; the tracker stamps it as kind|size|date|name, so
// item("/sdcard/a") becomes "f|1|2|a" and a folder of size 0 named DCIM becomes "d|0|2|DCIM".
PLItemRef item(const std::string& path, bool folder = false, int64_t size = 1) {
    return std::make_shared<PLItem>(fp::ItemIdentifier(path), fp::kRootContainer,
                                    path.substr(path.rfind('/') + 1), folder, size, fp::Date{2});
}

// The per-serial baselines file the tracker loads at construction and rewrites on save; tests read
// it to compare what reached disk with what is in memory.
std::string baselineFile(const ProviderRig& rig) {
    return rig.container() + "/rpc/baselines/" + rig.serial + ".json";
}

// Writes raw text as the baselines file before a tracker is built, so the constructor loads it;
// malformed text here exercises the all-or-nothing loading.
void persist(const ProviderRig& rig, const std::string& text) {
    fp::createFolders(rig.container() + "/rpc/baselines");
    fp::writeAtomically(baselineFile(rig), text);
}

// A folder listed completely in one page.
void list(ChangeTracker& tracker, const std::string& key, std::vector<PLItemRef> items) {
    // Passing true marks a first page, which discards any earlier pages for the key; enumerated()
    // then turns the collected pages into the folder's baseline.
    tracker.enumeratedPage(key, items, true);
    tracker.enumerated(key);
}

// Each case plays a sequence of event or recheck tokens against a fresh tracker and checks each
// return value, then which folders end up forced and whether a full recheck is pending.
TEST(Tracker, SignalSequencesGiveTheirResultsAndForcedFolders) {
    enum What { Events, Recheck };
    struct Step {
        What what;
        std::optional<std::string> token;
        bool returns;
    };
    struct Case {
        const char* behaviour;
        const char* persisted;  // baselines file at start
        Keys watched;           // folders with an open enumerator
        std::vector<Step> steps;
        // Keys expected in forcedChecks after the last step.
        Keys forced;
        // Whether the events steps left fullRecheckPending set.
        bool fullRecheck;
    } cases[] = {
        {"the first present event token counts",
         "{}",
         {"/a"},
         {{Events, "t1", true}},
         {"/a"},
         true},
        {"the same event token twice",
         "{}",
         {"/a"},
         {{Events, "t1", true}, {Events, "t1", false}},
         {"/a"},
         true},
        {"no events file at start is no change",
         "{}",
         {"/a"},
         {{Events, std::nullopt, false}},
         {},
         false},
        {"the events file going away is no change",
         "{}",
         {},
         {{Events, "t1", true}, {Events, std::nullopt, false}},
         {},
         true},
        {"an empty recheck file at start is no request",
         R"({"/a":{}})",
         {},
         {{Recheck, "", false}},
         {},
         false},
        {"a later recheck token forces every baseline",
         R"({"":{},"/a":{}})",
         {},
         {{Recheck, "", false}, {Recheck, "r1", true}},
         {"", "/a"},
         false},
        {"a recheck token at start forces the persisted baselines",
         R"({"/a":{}})",
         {},
         {{Recheck, "r1", true}},
         {"/a"},
         false},
        {"the same recheck token again",
         R"({"/a":{}})",
         {},
         {{Recheck, "r1", true}, {Recheck, "r1", false}},
         {"/a"},
         false},
        {"a recheck without baselines is recorded but asks nothing",
         "{}",
         {},
         {{Recheck, "r1", false}, {Recheck, "r1", false}},
         {},
         false},
        {"a recheck file emptied later is a change",
         R"({"/a":{}})",
         {},
         {{Recheck, "r1", true}, {Recheck, "", true}},
         {"/a"},
         false},
    };
    for (const Case& c : cases) {
        ProviderRig rig;
        // The persisted baselines decide which folders a recheck token forces: with an empty file
        // a recheck asks nothing.
        persist(rig, c.persisted);
        ChangeTracker tracker(rig.serial);
        // An open enumerator makes the folder one that an event token forces.
        for (const std::string& key : c.watched) tracker.enumeratorOpened(key);
        int step = 0;
        for (const Step& s : c.steps) {
            // A recheck step with no token passes "", so a missing recheck file and an empty one
            // look the same to noteRecheck.
            bool got = s.what == Events ? tracker.notePhoneEvents(s.token)
                                        : tracker.noteRecheck(s.token.value_or(""));
            // The step counter is bumped inside the message so failures name the step that went
            // wrong.
            EXPECT_EQ(got, s.returns) << c.behaviour << ", step " << step++;
        }
        ChangeTracker::State st = tracker.state();
        EXPECT_EQ(st.forcedChecks, c.forced) << c.behaviour;
        EXPECT_EQ(st.fullRecheckPending, c.fullRecheck) << c.behaviour;
    }
}

TEST(Tracker, FoldersListedRecentlyAreWatchedAndScheduledByTheEventSource) {
    ProviderRig rig;
    ChangeTracker tracker(rig.serial);
    list(tracker, "/old", {});
    // 120 s is enough for "/old" to drop out of the recent set that an event token forces.
    rig.clock.advance(120);  // no longer recent
    list(tracker, "/recent", {});
    fp::Date listed = rig.clock.now();
    // The clock has not moved since the listing, so the next check is exactly the listing time
    // plus minimumGap.
    EXPECT_EQ(tracker.state().nextCheck["/recent"], listed + ChangeTracker::minimumGap);

    // Only "/recent" is forced; "/old", listed 120 s earlier, is left out.
    EXPECT_TRUE(tracker.notePhoneEvents("t1"));
    EXPECT_EQ(tracker.state().forcedChecks, Keys{"/recent"});
    // With an event source the next check waits for the fallback gap.
    list(tracker, "/later", {});
    // The clock still reads the time "/recent" was listed, so "listed" equals the listing time of
    // "/later".
    EXPECT_EQ(tracker.state().nextCheck["/later"], listed + ChangeTracker::eventFallbackGap);
    // Once it is gone, back to the short gap.
    EXPECT_FALSE(tracker.notePhoneEvents(std::nullopt));
    list(tracker, "/last", {});
    EXPECT_EQ(tracker.state().nextCheck["/last"], listed + ChangeTracker::minimumGap);
}

// Events tokens are trimmed, including Unicode spaces, and are nullopt when the file is missing or
// not UTF-8; recheck tokens keep their text as is; refresh epochs are trimmed; both become "" when
// missing or not UTF-8.
TEST(Tracker, SignalFilesAreReadByTheirRules) {
    struct Case {
        const char* behaviour;
        std::optional<std::string> text;  // none: no file
        std::optional<std::string> events;
        std::string recheck;
        std::string refresh;
    } cases[] = {
        {"white space and line breaks around", std::string(" \ttok 1\r\n"), "tok 1", " \ttok 1\r\n",
         "tok 1"},
        {"an empty file", std::string(""), "", "", ""},
        {"no file", std::nullopt, std::nullopt, "", ""},
        {"not UTF-8", std::string("\xff\xfe"), std::nullopt, "", ""},
        {"a no-break space is white space", std::string("\u00a0x\u3000"), "x", "\u00a0x\u3000",
         "x"},
    };
    for (const Case& c : cases) {
        ProviderRig rig;
        // The same text goes into all three signal files so one row checks all three readers.
        rig.agent.setPhoneEvents(rig.serial, c.text);
        rig.agent.setRecheck(rig.serial, c.text);
        rig.agent.setRefresh(rig.serial, c.text);
        EXPECT_EQ(korvel_finder::PhoneEvents::read(rig.serial), c.events) << c.behaviour;
        EXPECT_EQ(korvel_finder::Recheck::read(rig.serial), c.recheck) << c.behaviour;
        EXPECT_EQ(korvel_finder::RefreshEpoch::read(rig.serial), c.refresh) << c.behaviour;
    }
    ProviderRig rig;
    rig.agent.setPhoneEvents(rig.serial, "tok");
    // With the container gone the events token reads as absent even though it was set just before.
    rig.dropContainer();
    EXPECT_EQ(korvel_finder::PhoneEvents::read(rig.serial), std::nullopt);
}

// Any malformed part, from a non-object folder to one non-text stamp or a repeated key, makes the
// whole file load as no baselines.
TEST(Tracker, BaselinesLoadWholeOrNotAtAll) {
    struct Case {
        const char* behaviour;
        std::optional<std::string> file;
        Baselines loaded;
    } cases[] = {
        {"folders of stamps",
         std::string(R"({"":{"/a":"f|1|2|a"},"/d":{}})"),
         {{"", {{"/a", "f|1|2|a"}}}, {"/d", {}}}},
        {"an empty object", std::string("{}"), {}},
        {"no file", std::nullopt, {}},
        {"not JSON", std::string("{\"\":"), {}},
        {"a list", std::string(R"([{"/a":"x"}])"), {}},
        {"a folder that is no object", std::string(R"({"":{"/a":"x"},"/d":5})"), {}},
        {"one stamp that is no text", std::string(R"({"":{"/a":"x","/b":5}})"), {}},
        {"a folder named twice", std::string(R"({"":{},"":{}})"), {}},
        {"not UTF-8", std::string("{\"\xff\":{}}"), {}},
    };
    for (const Case& c : cases) {
        ProviderRig rig;
        if (c.file) persist(rig, *c.file);
        ChangeTracker tracker(rig.serial);
        EXPECT_EQ(tracker.state().baselines, c.loaded) << c.behaviour;
        // The next save writes a whole file again.
        tracker.saveBaselines();
        EXPECT_EQ(korvel_finder::decodeBaselines(*fp::readFile(baselineFile(rig))), c.loaded)
            << c.behaviour;
    }
}

// "/sdcard/\xc3(" is invalid UTF-8 because '(' cannot follow 0xc3; that stamp and the whole folder
// with the bad name are left out of the file while memory keeps them.
TEST(Tracker, NamesThatAreNotUtf8AreLeftOutOfTheFileOnceLoggedAndTheRestSaved) {
    ProviderRig rig;
    ChangeTracker tracker(rig.serial);
    const std::string badFolder = "/sdcard/\xff\xfe";
    list(tracker, "/sdcard", {item("/sdcard/a"), item("/sdcard/\xc3(")});
    list(tracker, badFolder, {item(badFolder + "/b")});
    list(tracker, "/sdcard/later", {item("/sdcard/later/c")});
    // The listings and this deletion note leave a saved file behind without an explicit
    // saveBaselines call.
    tracker.noteDeleted("/sdcard/gone");

    std::optional<std::string> file = fp::readFile(baselineFile(rig));
    ASSERT_TRUE(file);
    auto saved = korvel_finder::decodeBaselines(*file);
    ASSERT_TRUE(saved) << *file;
    EXPECT_EQ(*saved, (Baselines{{"/sdcard", {{"/sdcard/a", "f|1|2|a"}}},
                                 {"/sdcard/later", {{"/sdcard/later/c", "f|1|2|c"}}}}));
    // Memory keeps everything: the folder is still compared on its next check.
    EXPECT_EQ(tracker.state().baselines.count(badFolder), 1u);
    EXPECT_EQ(tracker.state().baselines["/sdcard"].size(), 2u);
    size_t logged = 0;
    // Several saves happen in this test, yet the omission must be logged once.
    for (const std::string& line : rig.log.lines())
        if (line.find("not UTF-8 left out of " + baselineFile(rig)) != std::string::npos) ++logged;
    EXPECT_EQ(logged, 1u);
}

TEST(Tracker, BaselinesSurviveARestartWhileTheGenerationStartsAgain) {
    ProviderRig rig;
    ChangeTracker before(rig.serial);
    // The root is watched while it is listed, so the restart check below shows open enumerators
    // are not carried over.
    before.enumeratorOpened("");
    list(before, "", {item("/sdcard/a.jpg"), item("/sdcard/DCIM", true, 0)});
    list(before, "/sdcard/DCIM", {});
    before.advanceGeneration();
    before.advanceGeneration();
    // Two advances from generation 0 make the anchor the epoch, a bar and 2.
    EXPECT_EQ(before.currentAnchor("e"), fp::SyncAnchor{fp::bytesOf("e|2")});

    // A second tracker for the same serial reloads the baselines from the file, but generation,
    // enumerators and schedules start empty.
    ChangeTracker after(rig.serial);
    ChangeTracker::State st = after.state();
    EXPECT_EQ(st.baselines, before.state().baselines);
    EXPECT_EQ(st.baselines[""]["/sdcard/DCIM"], "d|0|2|DCIM");
    EXPECT_EQ(st.generation, 0);
    EXPECT_TRUE(st.openEnumerators.empty() && st.lastEnumerated.empty() && st.nextCheck.empty());
    EXPECT_EQ(after.currentAnchor("e"), fp::SyncAnchor{fp::bytesOf("e|0")});

    // A reset forgets the baselines, in the file too, and keeps counting.
    before.notePhoneEvents("t");
    before.reset("e2");
    st = before.state();
    EXPECT_TRUE(st.baselines.empty() && st.forcedChecks.empty() && st.nextCheck.empty());
    EXPECT_EQ(st.seenEpoch, "e2");
    EXPECT_EQ(st.seenPhoneEvents, "t");
    // The generation is still 2 after the reset, now under the new epoch "e2".
    EXPECT_EQ(before.currentAnchor("e2"), fp::SyncAnchor{fp::bytesOf("e2|2")});
    // The reset also rewrites the baselines file as an empty object.
    EXPECT_EQ(fp::readFile(baselineFile(rig)), "{}");
}

TEST(Tracker, AnchorsCarryTheEpochBeforeTheirLastBar) {
    struct Case {
        const char* behaviour;
        fp::Bytes bytes;
        std::optional<std::string> epoch;
    } cases[] = {
        {"a plain epoch", fp::bytesOf("e|7"), "e"},
        {"an epoch with a bar of its own", fp::bytesOf("x|y|7"), "x|y"},
        {"an empty epoch", fp::bytesOf("|0"), ""},
        {"no bar", fp::bytesOf("e7"), std::nullopt},
        {"not UTF-8", fp::Bytes{'e', 0xff, '|', '7'}, std::nullopt},
        {"no bytes", fp::Bytes{}, std::nullopt},
    };
    // epoch() splits at the last bar, so "x|y|7" gives "x|y"; no bar, invalid UTF-8 or no bytes
    // give nullopt.
    for (const Case& c : cases)
        EXPECT_EQ(ChangeTracker::epoch(fp::SyncAnchor{c.bytes}), c.epoch) << c.behaviour;

    ProviderRig rig;
    ChangeTracker tracker(rig.serial);
    // Seven advances give generation 7, and the anchor built from an epoch with its own bar still
    // parses back to that epoch.
    for (int i = 0; i < 7; ++i) tracker.advanceGeneration();
    EXPECT_EQ(tracker.currentAnchor("x|y"), fp::SyncAnchor{fp::bytesOf("x|y|7")});
    tracker.adoptEpoch("e9");
    EXPECT_EQ(tracker.lastSeenEpoch(), "e9");
}

TEST(Tracker, EnumerationsCountAndRecordTheirPages) {
    ProviderRig rig;
    ChangeTracker tracker(rig.serial);
    // Closing a folder that was never opened leaves no entry behind.
    tracker.enumeratorClosed("/never");
    tracker.enumeratorOpened("/a");
    // Opens are counted: two opens and one close leave a count of 1.
    tracker.enumeratorOpened("/a");
    tracker.enumeratorClosed("/a");
    EXPECT_EQ(tracker.state().openEnumerators, (std::map<std::string, int64_t>{{"/a", 1}}));

    // A half listing left behind is dropped by the next first page.
    tracker.enumeratedPage("/a", {item("/a/stale")}, true);
    tracker.enumeratedPage("/a", {item("/a/1")}, true);
    // false marks a continuation page, appended to the previous one.
    tracker.enumeratedPage("/a", {item("/a/2")}, false);
    tracker.enumerated("/a");
    // Completing a folder with no pages records it as an empty folder.
    tracker.enumerated("/empty");
    Baselines b = tracker.state().baselines;
    EXPECT_EQ(b["/a"], (ChangeTracker::Stamps{{"/a/1", "f|1|2|1"}, {"/a/2", "f|1|2|2"}}));
    EXPECT_EQ(b["/empty"], ChangeTracker::Stamps{});
    EXPECT_TRUE(tracker.state().pages.empty());
}

TEST(Tracker, WritesMovesAndDeletionsKeepTheBaselinesInStep) {
    ProviderRig rig;
    ChangeTracker tracker(rig.serial);
    list(tracker, "", {item("/d", true), item("/x")});
    list(tracker, "/d", {item("/d/a"), item("/d/sub", true)});
    list(tracker, "/d/sub", {item("/d/sub/z")});
    list(tracker, "/n", {});

    // A write into a folder without a baseline changes nothing, but saves.
    fp::removeFile(baselineFile(rig));
    tracker.noteWritten(*item("/unlisted/f"), "/unlisted");
    EXPECT_EQ(tracker.state().baselines.count("/unlisted"), 0u);
    EXPECT_TRUE(fp::readFile(baselineFile(rig)));
    // The written size 9 replaces nothing and appears in the stamp "f|9|2|new".
    tracker.noteWritten(*item("/n/new", false, 9), "/n");
    EXPECT_EQ(tracker.state().baselines["/n"]["/n/new"], "f|9|2|new");

    // Moves "/d" from the root into "/n" as "/n/d"; the second argument lists the moved item and
    // everything below it.
    tracker.noteMoved("/d", {"/d", "/d/a", "/d/sub", "/d/sub/z"}, *item("/n/d", true), "/n", "");
    ChangeTracker::State st = tracker.state();
    EXPECT_EQ(st.baselines[""], (ChangeTracker::Stamps{{"/x", "f|1|2|x"}}));
    EXPECT_EQ(st.baselines["/n"].count("/n/d"), 1u);
    EXPECT_EQ(st.baselines.count("/d") + st.baselines.count("/d/sub"), 0u);
    EXPECT_EQ(st.lastEnumerated.count("/d") + st.nextCheck.count("/d/sub"), 0u);
    // Everything below the moved folder is pending deletion, but not "/d" itself, which reappears
    // as "/n/d".
    EXPECT_EQ(st.pendingDeletes, (Keys{"/d/a", "/d/sub", "/d/sub/z"}));
    // The old parent, the new parent and the moved folder's new key are all forced to be checked.
    EXPECT_EQ(st.forcedChecks, (Keys{"", "/n", "/n/d"}));
    EXPECT_EQ(korvel_finder::decodeBaselines(*fp::readFile(baselineFile(rig))), st.baselines);
}

TEST(Tracker, ADeletionDropsTheFolderAndWhatIsBelowButNotItsLookAlike) {
    ProviderRig rig;
    ChangeTracker tracker(rig.serial);
    // "/ab" shares the prefix "/a", so a plain prefix match on the deleted path would wrongly drop
    // it.
    list(tracker, "", {item("/a", true), item("/ab", true)});
    list(tracker, "/a", {item("/a/b", true)});
    list(tracker, "/a/b", {});
    list(tracker, "/ab", {});
    tracker.noteDeleted("/a");
    ChangeTracker::State st = tracker.state();
    // The root keeps only "/ab", stamped with the default size 1 of the item helper.
    EXPECT_EQ(st.baselines, (Baselines{{"", {{"/ab", "d|1|2|ab"}}}, {"/ab", {}}}));
    EXPECT_EQ(st.nextCheck.count("/a") + st.lastEnumerated.count("/a/b"), 0u);
    EXPECT_EQ(st.nextCheck.count("/ab"), 1u);
}

TEST(Tracker, HostileSerialsWriteNothingOutsideRpc) {
    const std::string hostile[] = {
        "", ".", "..", "../escape", "a/b", "/abs", std::string("a\0b", 3)};
    for (const std::string& serial : hostile) {
        ProviderRig rig;
        fp::createFolders(rig.container() + "/rpc");
        // A file planted where "../escape" would resolve checks that no serial overwrites or adds
        // files next to it.
        fp::writeAtomically(rig.container() + "/rpc/escape", "planted");
        ChangeTracker own(serial);
        // None of these serials gets a baselines file path.
        EXPECT_EQ(own.state().baselineFile, std::nullopt) << serial;
        list(own, "", {item("/a")});
        // The listing is still kept in memory with no file.
        EXPECT_EQ(own.state().baselines.size(), 1u) << "kept in memory";

        std::vector<std::string> files;
        // Paths relative to the temporary root, so the expected list names only the planted tree.
        for (const auto& e : std::filesystem::recursive_directory_iterator(rig.temp.path()))
            files.push_back(e.path().string().substr(rig.temp.path().size()));
        EXPECT_EQ(files, (std::vector<std::string>{"/group", "/group/rpc", "/group/rpc/escape"}))
            << serial;
        EXPECT_EQ(korvel_finder::PhoneEvents::read(serial), std::nullopt) << serial;
        // The signal readers treat these serials as having no events and an empty recheck token.
        EXPECT_EQ(korvel_finder::Recheck::read(serial), "") << serial;
    }
}

TEST(Tracker, OneTrackerPerSerial) {
    ProviderRig rig;
    // for_ hands out one shared tracker per serial and a different one for another serial.
    EXPECT_EQ(ChangeTracker::for_(rig.serial), ChangeTracker::for_(rig.serial));
    EXPECT_NE(ChangeTracker::for_(rig.serial), ChangeTracker::for_(rig.serial + "-other"));
}

// Enumerations, writes, signals and saves from several threads at once on one
// tracker. Also run under ThreadSanitizer.
TEST(TrackerConcurrency, ConcurrentUseKeepsTheFileWhole) {
    ProviderRig rig;
    std::shared_ptr<ChangeTracker> tracker = ChangeTracker::for_(rig.serial);
    // Each thread works its own folder, so the saved baselines end with exactly six folders.
    constexpr int kThreads = 6, kRounds = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string key = "/f" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                tracker->enumeratorOpened(key);
                // Each round lists one item as a first page, replacing the previous round's
                // listing of that folder.
                tracker->enumeratedPage(key, {item(key + "/" + std::to_string(i))}, true);
                tracker->enumerated(key);
                tracker->noteWritten(*item(key + "/w"), key);
                tracker->notePhoneEvents("t" + std::to_string(i));
                tracker->noteRecheck("r" + std::to_string(i));
                (void)tracker->currentAnchor("e");
                // Every open is matched by a close, so no open enumerators remain after the
                // threads join.
                tracker->enumeratorClosed(key);
            }
        });
    }
    for (auto& t : threads) t.join();
    // A final save after all threads have joined, so the file matches the settled memory state.
    tracker->saveBaselines();
    auto saved = korvel_finder::decodeBaselines(*fp::readFile(baselineFile(rig)));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, tracker->state().baselines);
    EXPECT_EQ(saved->size(), static_cast<size_t>(kThreads));
    EXPECT_TRUE(tracker->state().openEnumerators.empty());
    // Only the serial's file remains in the folder, with no other file names beside it.
    EXPECT_EQ(rig.namesIn("rpc/baselines"), std::vector<std::string>{rig.serial + ".json"});
}

}  // namespace
