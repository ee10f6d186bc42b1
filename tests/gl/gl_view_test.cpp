// The GL view's rules: input queued for the next tick, and a tick that
// resizes, updates, draws and presents, here into a surfaceless framebuffer.
#include "platform/gl/gl_view.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/gl/frames.hpp"

namespace quenta {
namespace {

using namespace std::chrono_literals;

// A host whose size and clock the tests set directly. With a backing scale of 1, the first tick's
// resize reports the 120 by 80 of size unchanged.
class FakeHost final : public GameViewHost {
  public:
    Size view_size() override { return size; }
    double backing_scale() override { return 1.0; }
    MonoClock::time_point now() override { return clock; }

    Size size{120, 80};
    // Rig copies this time into start and last_frame, so a tick's dt and time are exactly what a
    // test adds to the clock. Adding 20ms before the first tick gives a dt of 0.02.
    MonoClock::time_point clock{std::chrono::seconds(100)};
};

// Records each callback as one line in a shared log, so tests can compare the order of resize,
// update and draw. The key_down, mouse_down and scroll overrides write "called" lines, which would
// appear if the view delivered input directly instead of queueing it.
class LogApp final : public App {
  public:
    explicit LogApp(std::vector<std::string>* l) : log(l) {}
    void init() override {}
    void resize(float w, float h) override {
        log->push_back("resize " + std::to_string(int(w)) + " " + std::to_string(int(h)));
    }
    void update(UpdateContext& ctx) override {
        log->push_back("update " + std::to_string(ctx.frame) + " " +
                       std::to_string(ctx.events.size()));
        updates.push_back(ctx);
        if (during_update) during_update();
    }
    void draw(DrawContext& dc) override {
        log->push_back("draw");
        // A red fill over the whole bounds, then a blue 10 by 10 square at the origin. The tick
        // test reads pixel 0 as blue and the middle pixel as red.
        dc.fill_rect(dc.bounds(), Color(1, 0, 0));
        dc.fill_rect(Rect(0, 0, 10, 10), Color(0, 0, 1));
    }
    void key_down(KeyCode, Modifiers) override { log->push_back("key_down called"); }
    void mouse_down(float, float, MouseButton, Modifiers) override {
        log->push_back("mouse_down called");
    }
    void scroll(float, float, float, float) override { log->push_back("scroll called"); }
    bool wants_cursor_blink() override { return false; }

    std::vector<std::string>* log;
    // Copies of every UpdateContext, kept so that frame, dt, time and events can be checked after
    // the tick returns.
    std::vector<UpdateContext> updates;
    // Run from inside update when set. It lets a test send input while a tick is in progress.
    std::function<void()> during_update;
};

// Publishes a LogApp through app_ptr and leaves gl_ptr null, so the input tests need no GL;
// GlViewTickTest stores a GPU state there. The view is declared after host and both atomics, so
// they exist when it is built from them.
struct Rig {
    Rig() {
        auto app = std::make_unique<LogApp>(&log);
        log_app = app.get();
        inner.app = std::move(app);
        inner.start = inner.last_frame = host.clock;
        // This store is what publishes the state to the view.
        // NothingHappensBeforeTheStateIsPublished stores null again to test the unpublished case.
        app_ptr.store(&inner);
    }

    std::vector<std::string> log;
    LogApp* log_app = nullptr;
    FakeHost host;
    gl::AppInner inner;
    std::atomic<gl::AppInner*> app_ptr{nullptr};
    std::atomic<gl::GlInner*> gl_ptr{nullptr};
    GlGameView view{host, app_ptr, gl_ptr};
};

// Key codes passed as raw input codes. F5 and grave are ones the view turns into events; digit 1
// stands for a code it ignores.
constexpr uint16_t kMacF5 = 96, kMacGrave = 50, kMacDigit1 = 18;

// Each case gets a fresh Rig. The tags read straight from the queue must match the case's tags,
// and the log must stay empty, because input only enqueues and no app callback may run before a
// tick.
TEST(GlViewTest, InputIsQueuedNeverDelivered) {
    struct Case {
        const char* name;
        std::function<void(GlGameView&)> input;
        std::vector<uint8_t> tags;  // of the queued events, in order
    };
    const Case cases[] = {
        {"press",
         [](GlGameView& v) {
             v.mouse_down({3, 4});
         },
         {Event::MouseDown::tag}},
        {"release",
         [](GlGameView& v) {
             v.mouse_up({3, 4});
         },
         {Event::MouseUp::tag}},
        {"move",
         [](GlGameView& v) {
             v.mouse_moved({3, 4});
         },
         {Event::MouseMove::tag}},
        {"wheel",
         [](GlGameView& v) {
             v.scroll_wheel(3, -40, {1, 2});
         },
         {Event::Scroll::tag}},
        {"F5",
         [](GlGameView& v) {
             v.key_down({kMacF5, 0, ""});
         },
         {Event::KeyDown::tag}},
        {"grave",
         [](GlGameView& v) {
             v.key_down({kMacGrave, 0, "`"});
         },
         {Event::KeyDown::tag}},
        {"F5 released",
         [](GlGameView& v) {
             v.key_up({kMacF5, 0, ""});
         },
         {Event::KeyUp::tag}},
        {"digit 1 is no key of the table",
         [](GlGameView& v) {
             v.key_down({kMacDigit1, 0, "1"});
         },
         {}},
        {"right press is not the GL view's input",
         [](GlGameView& v) {
             v.right_mouse_down({3, 4});
         },
         {}},
    };
    for (const Case& c : cases) {
        Rig rig;
        c.input(rig.view);
        std::vector<uint8_t> tags;
        // The queue is read directly from the AppInner. No tick runs here, so nothing has consumed
        // it.
        for (const Event& e : rig.inner.events) tags.push_back(e.tag());
        EXPECT_EQ(tags, c.tags) << c.name;
        EXPECT_TRUE(rig.log.empty()) << c.name << ": no callback runs at input time";
    }
}

// The drag's dx and dy are measured from the press: moving from (10, 20) to (15, 18) gives 5 and
// -2. Both scroll deltas are kept, and the shift flag becomes modifiers.shift.
TEST(GlViewTest, EventsCarryWhatTheInputSaid) {
    Rig rig;
    rig.view.mouse_down({10, 20});
    rig.view.mouse_dragged({15, 18});
    rig.view.scroll_wheel(3, -40, {1, 2});
    rig.view.key_down({kMacF5, kShiftFlag, ""});
    ASSERT_EQ(rig.inner.events.size(), 4u);
    const auto& down = std::get<Event::MouseDown>(rig.inner.events[0].value);
    EXPECT_EQ(down.button, MouseButton::Left);
    EXPECT_EQ(down.count, 1u);
    const auto& drag = std::get<Event::MouseDrag>(rig.inner.events[1].value);
    EXPECT_EQ((std::vector<float>{drag.x, drag.y, drag.dx, drag.dy}),
              (std::vector<float>{15, 18, 5, -2}));
    const auto& wheel = std::get<Event::Scroll>(rig.inner.events[2].value);
    EXPECT_EQ((std::vector<float>{wheel.dx, wheel.dy}), (std::vector<float>{3, -40}))
        << "both deltas are kept";
    const auto& key = std::get<Event::KeyDown>(rig.inner.events[3].value);
    EXPECT_EQ(key.key, KeyCode::F5);
    EXPECT_TRUE(key.modifiers.shift);
}

// With app_ptr null, neither input nor tick may touch the AppInner's queue or call the app, even
// though the AppInner itself still exists.
TEST(GlViewTest, NothingHappensBeforeTheStateIsPublished) {
    Rig rig;
    rig.app_ptr.store(nullptr);
    rig.view.mouse_down({1, 1});
    rig.view.key_down({kMacF5, 0, ""});
    rig.view.tick();
    EXPECT_TRUE(rig.inner.events.empty());
    EXPECT_TRUE(rig.log.empty());
}

// Starts a surfaceless EGL context and an offscreen target of 120 by 80, which matches FakeHost's
// size. It then stores gpu_ into gl_ptr so that tick can draw. The test fails here when no such
// context can be made.
class GlViewTickTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gl_ = korvel_testing::GlFrames::start(120, 80);
        ASSERT_TRUE(gl_) << "no surfaceless EGL with OpenGL ES 3";
        gpu_.context = gl_->context();
        gpu_.target = std::make_unique<OffscreenTarget>(gl_->egl(), 120, 80);
        rig_.gl_ptr.store(&gpu_);
    }
    // Releases the target while gl_ still holds the context, because TearDown runs before any
    // member is destroyed.
    void TearDown() override { gpu_.target.reset(); }

    std::unique_ptr<korvel_testing::GlFrames> gl_;
    gl::GlInner gpu_;
    // Declared last, so it is destroyed first, before the gpu_ its gl_ptr points to.
    Rig rig_;
};

// The first tick calls resize because the size is new, then update with frame 1 and both queued
// events, then draw. The 20ms added to the clock gives a dt of 0.02.
TEST_F(GlViewTickTest, FirstTickResizesUpdatesWithTheQueueThenDrawsAndPresents) {
    rig_.view.mouse_down({5, 5});
    rig_.view.key_down({kMacF5, 0, ""});
    rig_.host.clock += 20ms;
    rig_.view.tick();
    EXPECT_EQ(rig_.log, (std::vector<std::string>{"resize 120 80", "update 1 2", "draw"}));
    ASSERT_EQ(rig_.log_app->updates.size(), 1u);
    EXPECT_NEAR(rig_.log_app->updates[0].dt, 0.02f, 1e-4);
    EXPECT_TRUE(rig_.inner.events.empty()) << "the queue was handed over whole";

    auto* target = static_cast<OffscreenTarget*>(gpu_.target.get());
    std::vector<uint8_t> frame = target->read_rgba();
    ASSERT_EQ(frame.size(), 120u * 80 * 4);
    EXPECT_EQ((std::vector<int>{frame[0], frame[1], frame[2]}), (std::vector<int>{0, 0, 255}));
    // Row 40, column 60 of a 120-wide RGBA image: (40 * 120 + 60) * 4 = 19440, a point well
    // outside the blue square.
    const size_t middle = (40 * 120 + 60) * 4;
    EXPECT_EQ((std::vector<int>{frame[middle], frame[middle + 1], frame[middle + 2]}),
              (std::vector<int>{255, 0, 0}));

    rig_.log.clear();
    rig_.host.clock += 10ms;
    rig_.view.tick();
    // With the size unchanged there is no resize, and the queue emptied by the first tick gives 0
    // events on frame 2.
    EXPECT_EQ(rig_.log, (std::vector<std::string>{"update 2 0", "draw"})) << "same size";
    // time runs from start, not from the last frame: 20ms + 10ms = 0.03.
    EXPECT_NEAR(rig_.log_app->updates[1].time, 0.03f, 1e-4);
}

// A key pressed inside update reaches neither that tick nor the next one. The second tick's update
// still sees zero events.
TEST_F(GlViewTickTest, InputArrivingDuringATickIsDropped) {
    rig_.log_app->during_update = [&] { rig_.view.key_down({kMacF5, 0, ""}); };
    rig_.view.tick();
    rig_.log_app->during_update = nullptr;
    rig_.view.tick();
    EXPECT_EQ(rig_.log_app->updates.back().events.size(), 0u);
}

}  // namespace
}  // namespace quenta
