// The application object the toolkit drives: when it asks for paints, how a
// paint takes the workers' results, and the channel between them.
#include <gtest/gtest.h>

#include <thread>

#include "testing/explorer/explorer_rig.hpp"

using namespace korvel;
using namespace korvel_testing;

namespace {

// Each case sets the wake flag and whether a scan is running, then asks wants_cursor_blink; a
// borrowed state answers yes and leaves the flag as it was, a raised flag answers yes and is
// cleared, a running scan answers yes without touching the flag, and only the idle case answers
// no.
TEST(ExplorerApp, BlinkAsksForAPaintInUseThenWokenThenBusy) {
    struct Case {
        const char* name;
        bool in_use, wake, busy;
        bool answer, wake_after;
    };
    const Case cases[] = {
        {"state in use (a modal dialog): yes, wake untouched", true, true, false, true, true},
        {"woken: yes, once", false, true, false, true, false},
        {"busy", false, false, true, true, false},
        {"idle", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        rig.state().wake->store(c.wake);
        if (c.busy) rig.state().status.scan_started();
        // The flag's handle is copied before any borrow, so it can be read at the end without
        // going through the state.
        auto wake = rig.state().wake;
        if (c.in_use) {
            auto held = rig.app().state().try_borrow();
            EXPECT_EQ(rig.app().wants_cursor_blink(), c.answer);
        } else {
            EXPECT_EQ(rig.app().wants_cursor_blink(), c.answer);
        }
        EXPECT_EQ(wake->load(), c.wake_after);
    }
}

// The listing is held at the fake phone, so another worker's result can arrive while the listing
// is still outstanding.
TEST(ExplorerApp, AnotherWorkersResultLeavesTheListingAwaitedAndPainted) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Phone A").add_file("A", "/sdcard/a", "");
    auto held = rig.hold_listing("A", "/sdcard");
    Inner& s = rig.state();
    s.serial = "A";
    s.backend = rig.adb;
    s.refresh();
    // One arrival means refresh's worker is now blocked at the hold, so the message below really
    // comes first.
    ASSERT_TRUE(held->wait_arrivals(1));
    // Another worker reports first: the listing is still awaited.
    s.handle_msg(BackendMsg{BackendMsg::Finished{std::nullopt, "Opened x", false}});
    EXPECT_TRUE(s.status.busy());
    EXPECT_TRUE(rig.app().wants_cursor_blink());

    // Opening the hold lets the listing worker finish; wait_for_messages gives up after 10 s.
    held->open();
    ASSERT_TRUE(rig.app().wait_for_messages(std::chrono::seconds(10)));
    // The worker raises the wake flag just after its message is in: wait for
    // that step too (bounded, should it never come).
    auto wake = s.wake;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!wake->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_TRUE(rig.app().wants_cursor_blink()) << "the listing must reach the screen";
    rig.paint();
    EXPECT_EQ(rig.state().entries.size(), 1u);
    EXPECT_EQ(rig.state().status.text(), "Opened x") << "the result stays until the user acts";
}

// Both results are queued before any paint, so the draw must drain them in send order: the last
// one, "second", is the status that stays and the last text drawn.
TEST(ExplorerApp, APaintAppliesEveryPendingResultInOrderFirst) {
    ExplorerRig rig;
    Inner& s = rig.state();
    s.tx.send(BackendMsg{BackendMsg::Finished{std::nullopt, "first", false}});
    s.tx.send(BackendMsg{BackendMsg::Finished{std::nullopt, "second", false}});
    RecordingDrawContext dc(quenta::Rect(0, 0, 800, 500));
    rig.app().draw(dc);
    EXPECT_EQ(s.status.text(), "second");
    EXPECT_EQ(s.size, (quenta::Size{800, 500})) << "the paint's bounds are the window size";
    auto texts = dc.calls_of("draw_text");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().text, "second") << "drawn after the results were applied";
}

// Each callback is checked right after it is called, so every assertion sees only that callback's
// effect.
TEST(ExplorerApp, CallbacksReachTheState) {
    ExplorerRig rig;
    rig.app().resize(720, 480);
    EXPECT_EQ(rig.state().size, (quenta::Size{720, 480}));
    rig.state().entries.resize(100);
    rig.app().key_down(quenta::KeyCode::Down, {});
    EXPECT_EQ(rig.state().selection, 0u);
    // The -90 passed in ends as a scroll offset of 90, which the click below is measured against.
    rig.app().scroll(5, -90, 1, 2);
    EXPECT_EQ(rig.state().scroll, 90.0f);
    // The right button is used to show that any button selects, and the 90 points already scrolled
    // shift which row the click lands on.
    rig.app().mouse_down(10, 78 + 30 * 2 + 1, quenta::MouseButton::Right, {});
    EXPECT_EQ(rig.state().selection, 5u) << "any button selects; the list is scrolled by 90";
}

// While the state is borrowed, init, resize, the key and the draw change nothing: no draw call is
// recorded and the starting status, path and 1000×700 size remain.
TEST(ExplorerApp, CallbacksWhileTheStateIsInUseAreDropped) {
    ExplorerRig rig;
    auto held = rig.app().state().try_borrow();
    ASSERT_TRUE(held);
    rig.app().init();
    rig.app().resize(720, 480);
    rig.app().key_down(quenta::KeyCode::Backspace, {});
    RecordingDrawContext dc;
    rig.app().draw(dc);
    EXPECT_TRUE(dc.calls.empty());
    EXPECT_EQ((*held)->status.text(), "Starting\u2026");
    EXPECT_EQ((*held)->path, "/sdcard");
    EXPECT_EQ((*held)->size, (quenta::Size{1000, 700}));
}

// Four threads each send t*1000+i for i from 0 to 999; the receiver splits each value back into
// sender and index and checks that every sender's indices rise, for 4000 in all.
TEST(Channel, ManySendersOneReceiverInOrderPerSender) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread holds its own copy of the sender, which is gone once the thread ends; the
        // original tx still lives.
        threads.emplace_back([tx = tx, t] {
            for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(t * 1000 + i));
        });
    }
    for (auto& th : threads) th.join();
    std::vector<int> last(4, -1);
    std::size_t n = 0;
    while (auto v = rx.try_recv()) {
        int t = *v / 1000;
        EXPECT_GT(*v % 1000, last[static_cast<size_t>(t)]);
        last[static_cast<size_t>(t)] = *v % 1000;
        ++n;
    }
    EXPECT_EQ(n, 4000u);
    EXPECT_FALSE(rx.closed()) << "the first sender still lives";
}

// The receiver is moved into a block and dropped there; a send that returned true before now
// returns false.
TEST(Channel, SendersLearnThatTheReceiverIsGone) {
    auto channel = make_channel<std::string>();
    Sender<std::string> tx = channel.first;
    EXPECT_TRUE(tx.send("kept"));
    { auto rx = std::move(channel.second); }
    EXPECT_FALSE(tx.send("lost"));
}

// Both tx and its copy leave at the block's end, yet closed stays false until the queued 1 is
// taken; after that try_recv gives nullopt.
TEST(Channel, ClosedOnceEverySenderIsGoneAndTheQueueIsEmpty) {
    std::optional<Receiver<int>> rx;
    {
        auto [tx, receiver] = make_channel<int>();
        rx.emplace(std::move(receiver));
        Sender<int> copy = tx;
        tx.send(1);
    }
    EXPECT_FALSE(rx->closed()) << "a message is still queued";
    EXPECT_EQ(rx->try_recv(), 1);
    EXPECT_TRUE(rx->closed());
    EXPECT_EQ(rx->try_recv(), std::nullopt);
}

}  // namespace
