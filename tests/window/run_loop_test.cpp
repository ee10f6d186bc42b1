// Timer scheduling and the nested run loop.
#include "platform/posix/run_loop.hpp"

#include <gtest/gtest.h>

using namespace quenta;
using namespace std::chrono_literals;

namespace {

TEST(TimerQueue, RepeatingTimersSkipMissedTicksInsteadOfCatchingUp) {
    TimerQueue q;
    MonoClock::time_point t0{100s};
    int fired = 0;
    q.add_repeating(t0, 265ms, [&] { ++fired; });
    struct Step {
        const char* name;
        MonoClock::duration at;
        int fired_total;
        MonoClock::duration next;
    };
    const Step steps[] = {
        {"before the first tick", 264ms, 0, 265ms},
        {"on the first tick", 265ms, 1, 530ms},
        {"again at the same instant", 265ms, 1, 530ms},
        // Busy for over a second: one tick, then back on the grid.
        {"after a long stall", 1400ms, 2, 1590ms},
        {"the next grid point", 1590ms, 3, 1855ms},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        q.fire_due(t0 + s.at);
        EXPECT_EQ(fired, s.fired_total);
        EXPECT_EQ(q.next_deadline(), t0 + s.next);
    }
}

TEST(TimerQueue, OneShotsFireOnceInDeadlineOrderAndCanBeCancelled) {
    TimerQueue q;
    MonoClock::time_point t0{100s};
    std::vector<std::string> order;
    q.add_once(t0, 30ms, [&] { order.push_back("late"); });
    q.add_once(t0, 10ms, [&] { order.push_back("early"); });
    auto dropped = q.add_once(t0, 20ms, [&] { order.push_back("cancelled"); });
    q.cancel(dropped);
    EXPECT_EQ(q.fire_due(t0 + 50ms), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.fire_due(t0 + 100ms), 0);
}

TEST(TimerQueue, ARepeatingTimerOfIntervalZeroFiresOncePerPassForever) {
    TimerQueue q;
    MonoClock::time_point t0{100s};
    int fired = 0;
    q.add_repeating(t0, 0ms, [&] { ++fired; });
    EXPECT_EQ(q.fire_due(t0), 1);
    EXPECT_EQ(q.fire_due(t0), 1) << "due again in the very next pass";
    EXPECT_EQ(q.fire_due(t0 + 5ms), 1);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(q.next_deadline(), t0 + 5ms) << "the loop does not wait for it";
}

TEST(TimerQueue, CallbackMayFireTheQueueAgainFromANestedLoop) {
    TimerQueue q;
    MonoClock::time_point t0{100s};
    int blink = 0, nested_fired = -1;
    q.add_repeating(t0, 100ms, [&] { ++blink; });
    q.add_once(t0, 100ms, [&] {
        // A modal wait inside a callback: a later pass sees the repeating
        // timer already rescheduled, and this one-shot gone.
        nested_fired = q.fire_due(t0 + 200ms);
    });
    q.fire_due(t0 + 100ms);
    EXPECT_EQ(nested_fired, 1);
    EXPECT_EQ(blink, 2);
}

TEST(RunLoop, NestedRunKeepsTimersFiringAndReturnsWhenDone) {
    RunLoop loop(nullptr);
    int ticks = 0, nested_returned_at = -1;
    loop.timers().add_repeating(loop.now(), 1ms, [&] { ++ticks; });
    loop.timers().add_once(loop.now(), 1ms, [&] {
        EXPECT_EQ(loop.depth(), 1);
        loop.run_nested_until([&] { return ticks >= 5; });
        nested_returned_at = ticks;
        loop.stop();
    });
    loop.run();
    EXPECT_GE(nested_returned_at, 5);
    EXPECT_EQ(loop.depth(), 0);
}

TEST(RunLoop, StopEndsNestedAndOuterLoops) {
    RunLoop loop(nullptr);
    bool nested_returned = false;
    loop.timers().add_once(loop.now(), 0ms, [&] {
        loop.timers().add_once(loop.now(), 1ms, [&] { loop.stop(); });
        loop.run_nested_until([] { return false; });
        nested_returned = true;
    });
    loop.run();
    EXPECT_TRUE(nested_returned);
    EXPECT_TRUE(loop.stopped());
}

}  // namespace
