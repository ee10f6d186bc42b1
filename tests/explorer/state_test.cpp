// The explorer's state: scans, connections, listings and worker results, with
// fake backends whose calls the tests hold and release.
#include <gtest/gtest.h>

#include "src/app/status_text.hpp"
#include "testing/explorer/explorer_rig.hpp"

using namespace korvel;
using namespace korvel_testing;
using korvel_core::EntryKind;
using korvel_core::Error;

namespace {

// Keeps entry order, so equality checks also check how the listing was sorted.
std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.name);
    return out;
}

TEST(ExplorerState, StartsWithTheFieldsOfAFreshWindow) {
    ExplorerRig rig;
    Inner& s = rig.state();
    EXPECT_EQ(s.status.text(), "Starting\u2026");
    EXPECT_EQ(s.path, "/sdcard");
    EXPECT_FALSE(s.serial || s.backend || s.selection || s.chosen || s.last_click || s.watch_stop);
    EXPECT_FALSE(s.status.busy() || s.picker_open || s.picker_requested || s.picker_stage2);
    EXPECT_EQ(s.size, (quenta::Size{1000, 700}));
    EXPECT_EQ(s.scroll, 0.0f);
}

// The gate on A's listing lets the test switch to B while A's listing is still in flight, then
// deliver A's result after B's has arrived.
TEST(ExplorerState, ALateListingOfThePreviousPhoneIsDropped) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Phone A").add_file("A", "/sdcard/from-a.txt", "a");
    rig.adb->add_phone("B", "Phone B").add_file("B", "/sdcard/from-b.txt", "b");
    auto held = rig.hold_listing("A", "/sdcard");

    rig.state().connect(rig.conn("A", "Phone A", "ADB"));
    // Waits until A's listing call has actually reached the backend, so the later open releases a
    // real stale result rather than a call not yet made.
    ASSERT_TRUE(held->wait_arrivals(1));
    rig.state().connect(rig.conn("B", "Phone B", "ADB"));
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(names(rig.state().entries), std::vector<std::string>{"from-b.txt"});

    // Same path, other phone: without the connection mark A's folder would
    // now be shown, and acted on, as B's.
    held->open();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(names(rig.state().entries), std::vector<std::string>{"from-b.txt"});
    // The dropped result neither changes the count in the status line nor leaves the window busy.
    EXPECT_EQ(rig.state().status.text(), "1 items");
    EXPECT_FALSE(rig.state().status.busy());
}

// Two navigations on one phone: the result for the first folder arrives while the second is still
// pending.
TEST(ExplorerState, AListingOfAFolderLeftBehindIsDroppedAndBusyStays) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Phone A")
        .add_file("A", "/sdcard/one/x", "")
        .add_file("A", "/sdcard/two/y", "");
    auto one = rig.hold_listing("A", "/sdcard/one");
    auto two = rig.hold_listing("A", "/sdcard/two");
    Inner& s = rig.state();
    s.serial = "A";
    s.backend = rig.adb;
    s.navigate_to("/sdcard/one");
    s.navigate_to("/sdcard/two");
    ASSERT_TRUE(one->wait_arrivals(1) && two->wait_arrivals(1));

    one->open();
    ASSERT_TRUE(rig.settle());
    // The stale result must not end the busy state, or the window would look finished while still
    // waiting for /sdcard/two.
    EXPECT_TRUE(rig.state().status.busy()) << "the folder on screen is still being listed";
    EXPECT_EQ(rig.state().status.text(), "Opening /sdcard/two\u2026");
    EXPECT_TRUE(rig.state().entries.empty());

    two->open();
    ASSERT_TRUE(rig.settle());
    EXPECT_FALSE(rig.state().status.busy());
    EXPECT_EQ(names(rig.state().entries), std::vector<std::string>{"y"});
}

// Each case runs a whole init scan against fake ADB and MTP backends and checks whether it
// connected, to what, and whether the picker opened.
TEST(ExplorerState, ScanResultsConnectOrOpenThePicker) {
    struct Case {
        const char* name;
        std::vector<std::string> adb_phones, mtp_phones;
        bool adb_fails = false;
        bool devices_button = false;
        // Expected:
        const char* serial;  // nullptr: not connected
        const char* protocol;
        bool picker;
        std::string status;
    };
    const Case cases[] = {
        {"one ADB phone connects at once",
         {"A"},
         {},
         false,
         false,
         "A",
         "ADB",
         false,
         "Opening /sdcard\u2026"},
        {"one MTP phone connects at once",
         {},
         {"M"},
         false,
         false,
         "M",
         "MTP",
         false,
         "Opening /sdcard\u2026"},
        {"one phone over both protocols asks",
         {"A"},
         {"A"},
         false,
         false,
         nullptr,
         "",
         true,
         "1 device(s) \u2014 choose one"},
        {"two phones ask",
         {"A", "B"},
         {},
         false,
         false,
         nullptr,
         "",
         true,
         "2 device(s) \u2014 choose one"},
        {"after the Devices button one phone asks too",
         {"A"},
         {},
         false,
         true,
         nullptr,
         "",
         true,
         "1 device(s) \u2014 choose one"},
        {"a failing backend adds nothing",
         {"A"},
         {"M"},
         true,
         false,
         "M",
         "MTP",
         false,
         "Opening /sdcard\u2026"},
        {"nothing found",
         {},
         {},
         false,
         false,
         nullptr,
         "",
         false,
         "No devices found. Connect a phone (USB debugging for ADB, or File Transfer for MTP)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        for (const auto& p : c.adb_phones) rig.adb->add_phone(p, "Phone " + p);
        for (const auto& p : c.mtp_phones) rig.mtp->add_phone(p, "Phone " + p);
        if (c.adb_fails) rig.adb->fail(BackendOp::ListDevices, Error("adb: not found"));
        // The listing a connection starts waits, so that no quick answer to
        // it takes the place of the status this checks.
        if (c.serial) rig.hold_listing(c.serial, "/sdcard");
        rig.state().picker_requested = c.devices_button;
        // init starts the scan; before any result arrives, the status shows it and the window is
        // busy.
        rig.app().init();
        EXPECT_EQ(rig.state().status.text(), "Scanning for devices\u2026");
        EXPECT_TRUE(rig.state().status.busy());
        ASSERT_TRUE(rig.settle());

        const Inner& s = rig.state();
        EXPECT_EQ(s.serial.has_value(), c.serial != nullptr);
        if (c.serial) {
            EXPECT_EQ(*s.serial, c.serial);
        }
        EXPECT_STREQ(s.protocol, c.protocol);
        EXPECT_EQ(s.picker_open, c.picker);
        EXPECT_EQ(s.status.text(), c.status);
        // A failing ADB scan contributes no connections, so its phones count only when it
        // succeeds: A plus M gives 1 here, not 2.
        EXPECT_EQ(s.conns.size(), c.adb_phones.size() * !c.adb_fails + c.mtp_phones.size());
    }
}

TEST(ExplorerState, ConnectedPhoneListsSlashSdcardSorted) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Pixel")
        .add_file("A", "/sdcard/b.txt", "12345")
        .add_dir("A", "/sdcard/Zeta")
        .add_file("A", "/sdcard/a.txt", "");
    rig.app().init();
    ASSERT_TRUE(rig.settle_until(not_busy));
    const Inner& s = rig.state();
    EXPECT_EQ(s.device_name, "Pixel");
    EXPECT_EQ(names(s.entries), (std::vector<std::string>{"Zeta", "a.txt", "b.txt"}));
    EXPECT_EQ(s.status.text(), "3 items");
    EXPECT_FALSE(s.status.busy());
}

// Losing every phone drops the connection but leaves the last listing, selection, name and
// protocol as they were, so the window still shows what it showed.
TEST(ExplorerState, AnEmptyScanDropsTheConnectionButKeepsTheFolder) {
    ExplorerRig rig;
    rig.mtp->add_phone("M", "Galaxy").add_file("M", "/sdcard/kept.jpg", "x");
    rig.app().init();
    ASSERT_TRUE(rig.settle_until(not_busy));
    rig.state().selection = 0;

    rig.mtp->fail(BackendOp::ListDevices, Error("no USB access"));
    rig.state().spawn_scan();
    ASSERT_TRUE(rig.settle());
    const Inner& s = rig.state();
    EXPECT_FALSE(s.serial || s.backend);
    EXPECT_EQ(s.path, "/sdcard");
    EXPECT_EQ(names(s.entries), std::vector<std::string>{"kept.jpg"});
    EXPECT_EQ(s.selection, 0u);
    EXPECT_EQ(s.device_name, "Galaxy");
    EXPECT_STREQ(s.protocol, "MTP");
    EXPECT_EQ(s.status.text(), status_text::kNoDevices);
}

// Connections are grouped by serial in the order each serial first appears, keeping scan order
// within a group; the ADB name wins even when it arrives after the MTP one, as for X, or before
// it, as for Y.
TEST(ExplorerState, DeviceGroupsJoinProtocolsAndPreferTheAdbName) {
    ExplorerRig rig;
    Inner& s = rig.state();
    s.conns = {rig.conn("X", "usb product", "MTP"), rig.conn("Y", "Other", "ADB"),
               rig.conn("X", "Pixel 7", "ADB"), rig.conn("Y", "later MTP name", "MTP")};
    auto groups = s.device_groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].serial, "X");
    EXPECT_EQ(groups[0].name, "Pixel 7");
    ASSERT_EQ(groups[0].conns.size(), 2u);
    EXPECT_STREQ(groups[0].conns[0].label, "MTP");
    EXPECT_STREQ(groups[0].conns[1].label, "ADB");
    EXPECT_EQ(groups[1].name, "Other");
}

// Phone A over ADB, connected by hand, without a listing under way.
Inner& connect_quietly(ExplorerRig& rig) {
    rig.adb->add_phone("A", "Phone A");
    Inner& s = rig.state();
    s.serial = "A";
    s.backend = rig.adb;
    s.path = "/sdcard";
    s.status.show("idle");
    return s;
}

// A Changed message relists only when it names the connected serial and the window is neither busy
// nor showing the picker; otherwise it is ignored.
TEST(ExplorerState, ChangedRelistsOnlyAnIdleWindowOfThatPhone) {
    struct Case {
        const char* name;
        std::string changed_serial;
        bool busy, picker_open;
        bool relists;
    };
    const Case cases[] = {
        {"the connected phone, idle", "A", false, false, true},
        {"while a worker is busy", "A", true, false, false},
        {"while the picker is shown", "A", false, true, false},
        {"another phone", "B", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        Inner& s = connect_quietly(rig);
        if (c.busy) s.status.scan_started();
        s.picker_open = c.picker_open;
        s.handle_msg(BackendMsg{BackendMsg::Changed{c.changed_serial}});
        EXPECT_EQ(s.status.text(), c.relists ? "Opening /sdcard\u2026" : "idle");
        if (!c.relists) {
            // Not remembered: becoming idle later replays nothing.
            s.status.scan_ended();
            s.picker_open = false;
            // A zero timeout only checks for pending messages; none must exist, since a skipped
            // Changed is not kept for later.
            EXPECT_FALSE(rig.app().wait_for_messages(std::chrono::milliseconds(0)));
            EXPECT_EQ(s.status.text(), "idle");
        }
    }
}

// A Finished result sets the status and relists only when it names the folder on screen on the
// current connection; a failure also writes its lines, with the detail indented, to the error
// stream.
TEST(ExplorerState, FinishedRelistsOnlyItsOwnFolder) {
    struct Case {
        const char* name;
        BackendMsg::Finished msg;
        std::string status;
        bool busy;  // a relisting started
        std::string error_line;
    };
    const Case cases[] = {
        {"result for the folder on screen", {"/sdcard", "Created", false}, "Created", true, ""},
        {"result for another folder", {"/sdcard/DCIM", "Created", false}, "Created", false, ""},
        {"result naming no folder",
         {std::nullopt, "Opened a.txt", false},
         "Opened a.txt",
         false,
         ""},
        {"failure still relists",
         {"/sdcard", "Couldn't create x: disk full", true, "mkdir x: disk full"},
         "Couldn't create x: disk full",
         true,
         "korvel: Couldn't create x: disk full\nkorvel:   mkdir x: disk full\n"},
        {"failure elsewhere",
         {std::nullopt, "Couldn't open a.txt: disk full", true},
         "Couldn't open a.txt: disk full",
         false,
         "korvel: Couldn't open a.txt: disk full\n"},
        {"result started on a phone left behind, same folder name",
         {"/sdcard", "Deleted a.txt", false, "", /*connection=*/7},
         "Deleted a.txt",
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        Inner& s = connect_quietly(rig);
        s.handle_msg(BackendMsg{c.msg});
        EXPECT_EQ(s.status.text(), c.status);
        EXPECT_EQ(s.status.busy(), c.busy);
        EXPECT_EQ(rig.take_error_output(), c.error_line);
    }
}

// The old entry must vanish, so that nothing from a folder that could not be listed stays on
// screen to act on.
TEST(ExplorerState, AFailedListingEmptiesTheListAndSaysWhyOnce) {
    ExplorerRig rig;
    connect_quietly(rig);
    rig.adb->add_file("A", "/sdcard/a", "");
    rig.state().entries = {Entry{"old", "/sdcard/old", EntryKind::File, 1, {}}};
    rig.adb->fail_once(BackendOp::ListDir,
                       Error("no such folder").with_context("Permission denied"));
    rig.state().refresh();
    ASSERT_TRUE(rig.settle());
    EXPECT_TRUE(rig.state().entries.empty());
    // The innermost reason on the line, the whole chain on the error stream.
    EXPECT_EQ(rig.state().status.text(), "Couldn't open /sdcard: not found on the phone");
    EXPECT_EQ(rig.take_error_output(),
              "korvel: Couldn't open /sdcard: not found on the phone\n"
              "korvel:   Permission denied: no such folder\n");
    // A failed listing keeps the path, so a refresh retries the same folder.
    EXPECT_EQ(rig.state().path, "/sdcard");
}

// With no phone the path still moves, and the status says so without ending the scan's busy state;
// once the scan has ended, refresh sends no ListDir call at all.
TEST(ExplorerState, ListingWithoutAPhoneOnlySaysSo) {
    ExplorerRig rig;
    Inner& s = rig.state();
    s.status.scan_started();
    s.go_up();
    EXPECT_EQ(s.path, "/") << "the path moves even when nothing can be listed";
    EXPECT_EQ(s.status.text(), "No device connected");
    EXPECT_TRUE(s.status.busy());
    s.status.scan_ended();
    s.refresh();
    EXPECT_FALSE(s.status.busy());
    EXPECT_TRUE(rig.adb->calls_of(BackendOp::ListDir).empty());
}

TEST(ExplorerState, UpAndOpenMoveBetweenFolders) {
    struct Case {
        const char* name;
        std::string from;
        std::vector<Entry> entries;
        std::optional<std::size_t> selection;
        bool up;  // go_up, else open_selected
        std::string to;
    };
    const Entry dir{"DCIM", "/sdcard/DCIM", EntryKind::Dir, 0, {}};
    // Open needs a selection that points at an entry: with nothing selected, or with index 3 when
    // there is a single entry, the path stays.
    const Case cases[] = {
        {"up at the root stays", "/", {}, {}, true, "/"},
        {"up from /sdcard is the root", "/sdcard", {}, {}, true, "/"},
        {"up from a sub-folder", "/sdcard/DCIM/Camera", {}, {}, true, "/sdcard/DCIM"},
        {"open enters a folder", "/sdcard", {dir}, 0, false, "/sdcard/DCIM"},
        {"open with nothing selected", "/sdcard", {dir}, {}, false, "/sdcard"},
        {"open past the end", "/sdcard", {dir}, 3, false, "/sdcard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        Inner& s = connect_quietly(rig);
        s.path = c.from;
        s.entries = c.entries;
        s.selection = c.selection;
        s.scroll = 90;
        c.up ? s.go_up() : s.open_selected();
        EXPECT_EQ(s.path, c.to);
        // Only a real move clears the selection, resets the scroll from 90 to 0 and starts the new
        // listing.
        if (c.to != c.from) {
            EXPECT_FALSE(s.selection);
            EXPECT_EQ(s.scroll, 0.0f);
            EXPECT_EQ(s.status.text(), "Opening " + c.to + "\u2026");
        }
    }
}

// Selection and scroll are changed after the listing starts but before its result, and the result
// still resets both.
TEST(ExplorerState, ASuccessfulListingResetsSelectionAndScroll) {
    ExplorerRig rig;
    connect_quietly(rig);
    rig.adb->add_file("A", "/sdcard/a", "").add_file("A", "/sdcard/b", "");
    rig.state().refresh();
    rig.state().selection = 1;
    rig.state().scroll = 30;
    ASSERT_TRUE(rig.settle());
    EXPECT_FALSE(rig.state().selection);
    EXPECT_EQ(rig.state().scroll, 0.0f);
}

TEST(ExplorerState, AWorkerThatCannotStartBecomesAnErrorStatus) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Phone A");
    // Every attempt to start a worker fails, as when threads cannot be created.
    rig.rebuild([](ExplorerDeps& d) {
        d.start_worker = [](std::function<void()>) -> korvel_core::Status {
            return Error("couldn't start a worker thread: Resource temporarily unavailable");
        };
    });
    Inner& s = rig.state();
    s.spawn_scan();
    EXPECT_EQ(s.status.text(),
              "Error: couldn't start a worker thread: Resource temporarily unavailable");
    // Busy is cleared because no worker exists that could ever end it.
    EXPECT_FALSE(s.status.busy()) << "nothing runs that could ever clear it";

    // connect tries to start both a watcher and a listing; each failure is logged, the status
    // joins them with a middle dot, and watch_stop stays unset.
    s.connect(rig.conn("M", "Galaxy", "MTP"));  // a watcher and a listing, neither can start
    // Kept until the user acts: the same failure once, then the listing's.
    EXPECT_EQ(s.status.text(),
              "Error: couldn't start a worker thread: Resource temporarily unavailable \u00B7 "
              "Couldn't open /sdcard: couldn't start a worker thread: Resource temporarily "
              "unavailable");
    EXPECT_FALSE(s.status.busy());
    EXPECT_FALSE(s.watch_stop);
    EXPECT_EQ(rig.take_error_output(),
              "korvel: Error: couldn't start a worker thread: Resource temporarily unavailable\n"
              "korvel: Error: couldn't start a worker thread: Resource temporarily unavailable\n"
              "korvel: Couldn't open /sdcard: couldn't start a worker thread: Resource "
              "temporarily unavailable\n");
}

// Runs the real detached starter: the job opens the gate, which the test waits on to see that the
// job ran.
TEST(ExplorerState, TheRealStarterRunsTheJob) {
    auto ran = std::make_shared<Gate>();
    ASSERT_TRUE(start_detached([ran] {
                    ran->open();
                    ran->pass();
                }).ok());
    EXPECT_TRUE(ran->wait_arrivals(1));
}

}  // namespace
