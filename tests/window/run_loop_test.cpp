// Timer scheduling, the nested run loop, watched descriptors and requests
// to end.
#include "platform/posix/run_loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "platform/posix/end_request.hpp"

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

// A source whose input sits on the far side (the X server) until a round
// trip brings it in: ppoll never sees it.
struct FarSideSource : RunLoopSource {
    RunLoop* loop = nullptr;
    int sent = 0, queued = 0;
    std::vector<int> dispatched_at_depth;
    int fd() const override { return -1; }
    bool pending() override { return queued > 0; }
    void dispatch() override {
        for (; queued > 0; --queued) dispatched_at_depth.push_back(loop->depth());
    }
    void sync() override {
        queued += sent;
        sent = 0;
    }
};

TEST(RunLoop, ModalWaitTakesInTheInputSentBeforeItEnded) {
    struct Case {
        bool modal;
        std::vector<int> dispatched_at_depth;
    };
    const Case cases[] = {
        {true, {2, 2}},   // handled inside the wait, where the view drops it
        {false, {1, 1}},  // a plain nested run leaves it to the caller's loop
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modal ? "modal" : "nested");
        FarSideSource source;
        RunLoop loop(&source);
        source.loop = &loop;
        bool done = false;
        loop.timers().add_repeating(loop.now(), 1ms, [] {});  // the blink timer
        loop.timers().add_once(loop.now(), 0ms, [&] {
            // The user clicks twice, then the dialog closes; the loop was
            // woken by this timer and has not read the clicks.
            loop.timers().add_once(loop.now(), 1ms, [&] {
                source.sent = 2;
                done = true;
            });
            if (c.modal)
                loop.run_modal_until([&] { return done; });
            else
                loop.run_nested_until([&] { return done; });
            source.sync();
            loop.timers().add_once(loop.now(), 0ms, [&] { loop.stop(); });
        });
        loop.run();
        EXPECT_EQ(source.dispatched_at_depth, c.dispatched_at_depth);
    }
}

// A source that always has more to do: the loop never blocks on it.
struct BusySource : RunLoopSource {
    int fd() const override { return -1; }
    bool pending() override { return false; }
    void dispatch() override {}
    bool before_wait() override { return true; }
};

TEST(RunLoop, AWatchedDescriptorIsHeardFromANestedLoopAndFromABusyOne) {
    struct Case {
        const char* name;
        bool nested;
        bool busy;
        int heard_at_depth;
    };
    const Case cases[] = {
        {"outer loop, waiting", false, false, 1},
        {"nested loop, waiting", true, false, 2},
        {"outer loop, never waiting", false, true, 1},
        {"nested loop, never waiting", true, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        BusySource busy;
        RunLoop loop(c.busy ? &busy : nullptr);
        int heard_at_depth = 0;
        loop.watch(fds[0], [&] {
            char byte = 0;
            EXPECT_EQ(::read(fds[0], &byte, 1), 1);
            heard_at_depth = loop.depth();
            loop.stop();
        });
        if (c.nested) {
            loop.timers().add_once(loop.now(), 0ms,
                                   [&] { loop.run_nested_until([] { return false; }); });
        }
        loop.timers().add_once(loop.now(), 1ms, [&] { EXPECT_EQ(::write(fds[1], "x", 1), 1); });
        // Not heard at all: the test fails instead of hanging.
        loop.timers().add_once(loop.now(), 20s, [&] { loop.stop(); });
        loop.run();
        EXPECT_EQ(heard_at_depth, c.heard_at_depth);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// A signal handler may ask; only the first request counts, and it leaves
// the loop's descriptor readable.
extern "C" void ask_to_end(int signal) {
    request_end(signal);
}

TEST(EndRequest, TheFirstRequestCountsAndStaysReadable) {
    ASSERT_FALSE(end_requested().has_value());
    struct sigaction ask {};
    ask.sa_handler = ask_to_end;
    ASSERT_EQ(::sigaction(SIGUSR2, &ask, nullptr), 0);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    request_end_for_lost_display();
    request_end(SIGTERM);
    ASSERT_TRUE(end_requested().has_value());
    EXPECT_EQ(end_requested()->signal, SIGUSR2);
    for (int look = 0; look < 2; ++look) {
        pollfd pfd{end_request_fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&pfd, 1, 0), 1) << "look " << look;
    }
    std::signal(SIGUSR2, SIG_DFL);
}

}  // namespace
