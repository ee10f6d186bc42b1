// The change watcher: which readings of the change counter make a refresh,
// and when it stops.
#include "src/app/watcher.hpp"

#include <gtest/gtest.h>

#include "testing/explorer/explorer_rig.hpp"
#include "testing/lib/fake_clock.hpp"
#include "testing/window/xvfb.hpp"

using namespace korvel;
using namespace korvel_testing;

namespace {

using Reading = std::optional<uint64_t>;

// The number of Changed messages received, the wake flag's final value and the sleeps the clock
// recorded.
struct WatchRun {
    std::size_t changed = 0;
    bool woke = false;
    std::vector<korvel_core::Clock::Duration> sleeps;
};

// Runs the watcher on this thread over the scripted readings; it is told to
// stop right after the last one.
WatchRun watch(const std::vector<Reading>& readings) {
    auto backend = std::make_shared<FakeBackend>();
    backend->add_phone("M", "Galaxy");
    backend->script_change_counts("M", readings);
    // The hook counts ChangeCount calls and raises stop on the last scripted reading, so
    // run_watcher returns on this thread after exactly readings.size() readings.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto calls = std::make_shared<std::size_t>(0);
    backend->on_call(BackendOp::ChangeCount, [=] {
        if (++*calls == readings.size()) stop->store(true);
    });
    auto [tx, rx] = make_channel<BackendMsg>();
    auto wake = std::make_shared<std::atomic<bool>>(false);
    auto clock = std::make_shared<FakeClock>();
    run_watcher(WatchJob{tx, "M", stop, backend, wake, clock, std::chrono::seconds(1)});

    WatchRun run;
    // Drains what the finished watcher sent; every message must be a Changed for "M".
    while (auto msg = rx.try_recv()) {
        auto* changed = std::get_if<BackendMsg::Changed>(&msg->msg);
        EXPECT_TRUE(changed && changed->serial == "M");
        ++run.changed;
    }
    run.woke = wake->load();
    run.sleeps = clock->sleeps();
    return run;
}

// A missing reading neither counts nor resets the reference: "5, none, 5" sends nothing, while "5,
// none, 6" sends one change. A missing first reading leaves the reference unset until 3 arrives.
TEST(ChangeWatcher, OnlyAMoveBetweenTwoPresentReadingsCounts) {
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        std::size_t changes;
    };
    const Case cases[] = {
        {"the first reading only sets the reference", {7}, 0},
        {"steady", {5, 5, 5}, 0},
        {"5, none, 5", {5, std::nullopt, 5}, 0},
        {"5, none, 6", {5, std::nullopt, 6}, 1},
        {"none before the first", {std::nullopt, std::nullopt, 3}, 0},
        {"each move once", {1, 2, 2, 3}, 2},
        {"a smaller count is a move too", {9, 4}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchRun run = watch(c.readings);
        EXPECT_EQ(run.changed, c.changes);
        EXPECT_EQ(run.woke, c.changes > 0);
        // One 1 second sleep per reading, including the reading that raised stop.
        EXPECT_EQ(run.sleeps, std::vector<korvel_core::Clock::Duration>(c.readings.size(),
                                                                        std::chrono::seconds(1)));
    }
}

TEST(ChangeWatcher, EndsWhenTheExplorerIsGone) {
    auto backend = std::make_shared<FakeBackend>();
    backend->add_phone("M", "Galaxy");
    backend->script_change_counts("M", {1, 2});
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto wake = std::make_shared<std::atomic<bool>>(false);
    auto channel = make_channel<BackendMsg>();
    Sender<BackendMsg> tx = channel.first;
    { auto gone = std::move(channel.second); }
    // Returns on the failed send; the stop flag is never raised.
    run_watcher(WatchJob{tx, "M", stop, backend, wake, std::make_shared<FakeClock>(),
                         std::chrono::seconds(1)});
    // Readings 1 then 2 make a change; its send fails, so the watcher stops after two readings and
    // never raises wake.
    EXPECT_EQ(backend->calls_of(BackendOp::ChangeCount).size(), 2u);
    EXPECT_FALSE(wake->load());
}

TEST(ChangeWatcher, EachConnectionStopsThePreviousWatcher) {
    ExplorerRig rig;
    rig.mtp->add_phone("M", "Galaxy");
    rig.adb->add_phone("A", "Pixel");
    Inner& s = rig.state();
    s.connect(rig.conn("M", "Galaxy", "MTP"));
    auto first = s.watch_stop;
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->load());

    // Reconnecting to the same phone still raises the old stop flag and installs a new one.
    s.connect(rig.conn("M", "Galaxy", "MTP"));
    EXPECT_TRUE(first->load());
    auto second = s.watch_stop;
    ASSERT_TRUE(second && second != first);

    s.connect(rig.conn("A", "Pixel", "ADB"));
    EXPECT_TRUE(second->load()) << "an ADB connection still stops the MTP watcher";
    EXPECT_FALSE(s.watch_stop) << "and starts none of its own";
}

TEST(ChangeWatcher, AChangeOnThePhoneRelistsTheOpenFolder) {
    ExplorerRig rig;
    rig.mtp->add_phone("M", "Galaxy").add_file("M", "/sdcard/a.jpg", "x");
    rig.mtp->set_change_count("M", 10);
    rig.state().connect(rig.conn("M", "Galaxy", "MTP"));
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.state().status.text(), "1 items");
    // The watcher's first reading only sets its reference; a change made
    // before it would be taken in. Once a second reading has begun, the
    // first (10) is done.
    ASSERT_TRUE(eventually([&] { return rig.mtp->calls_of(BackendOp::ChangeCount).size() >= 2; }));

    // Held, so the status shows the relisting in progress before it answers.
    auto relisting = rig.hold_listing("M", "/sdcard");
    rig.mtp->add_file("M", "/sdcard/b.jpg", "y");
    rig.mtp->set_change_count("M", 11);
    ASSERT_TRUE(rig.app().wait_for_messages(std::chrono::seconds(10)));
    EXPECT_TRUE(rig.app().wants_cursor_blink()) << "the wake flag asks for a paint";
    // The paint takes the Changed message and starts the relisting of the open folder.
    rig.paint();  // takes Changed and starts the relisting
    EXPECT_EQ(rig.state().status.text(), "Opening /sdcard\u2026");
    relisting->open();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.state().entries.size(), 2u);
}

}  // namespace
