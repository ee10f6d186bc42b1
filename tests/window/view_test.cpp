// The view's rules driven through a fake application and a fake platform.
#include "window/view.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/quenta/recording_draw_context.hpp"
#include "window/menu.hpp"

using namespace quenta;

namespace {

// %g prints whole floats without decimals, so log lines read "10,20" and compare as exact strings.
// 64 bytes holds two %g values and the comma.
std::string fmt_point(float x, float y) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g,%g", static_cast<double>(x), static_cast<double>(y));
    return buf;
}

// The fake records instead of acting. It counts repaints, window drags and renderers made, and
// keeps each requested tick delay. Its size and clock are plain fields, so tests drive resizes and
// frame timing by assigning them.
class FakeHost final : public ViewHost {
  public:
    Size view_size() override { return size; }
    void set_needs_display() override { ++repaints; }
    void schedule_anim_tick(double seconds) override { anim_ticks.push_back(seconds); }
    void perform_window_drag() override { ++drags; }
    std::unique_ptr<DrawContext> create_renderer(Rect bounds) override {
        ++renderers_made;
        // Each renderer is a recording context. The static_cast in reuse_renderer relies on the
        // renderer having come from create_renderer here.
        return std::make_unique<korvel_testing::RecordingDrawContext>(bounds);
    }
    void reuse_renderer(DrawContext& r, Rect bounds) override {
        static_cast<korvel_testing::RecordingDrawContext&>(r).set_bounds(bounds);
    }
    MonoClock::time_point now() override { return clock; }

    // The 800 x 600 default is why the expected logs read "resize 800,600" and "draw 800,600".
    Size size{800, 600};
    int repaints = 0;
    int drags = 0;
    int renderers_made = 0;
    std::vector<double> anim_ticks;
    // The clock starts at 100 s. Rig copies it into the frame-loop start, so later frame times are
    // measured from this point.
    MonoClock::time_point clock{std::chrono::seconds(100)};
};

// Logs every call it receives, one line each.
class LogApp final : public App {
  public:
    // Points at Rig's log, which outlives the app held by Rig.
    std::vector<std::string>* log;
    bool drag_point = false;
    bool redraw = false;
    bool blink = false;
    bool move_redraw = true;
    std::function<void()> during;  // runs inside mouse_down, key_down and draw
    std::vector<UpdateContext> updates;

    explicit LogApp(std::vector<std::string>* l) : log(l) {}
    // The callback is moved out before it runs, so it runs at most once. A handler re-entered from
    // inside it finds during empty and cannot start it again.
    void run_during() {
        if (during) {
            auto f = std::move(during);
            f();
        }
    }
    void init() override { log->push_back("init"); }
    // Logging the context's bounds shows which size the view's renderer was given.
    void draw(DrawContext& dc) override {
        Rect b = dc.bounds();
        log->push_back("draw " + fmt_point(b.width(), b.height()));
        run_during();
    }
    void resize(float w, float h) override { log->push_back("resize " + fmt_point(w, h)); }
    void mouse_down(float x, float y, MouseButton b, Modifiers m) override {
        // The button prints as left or right, and " mods" is added only when any modifier differs
        // from Modifiers{}.
        log->push_back(std::string("mouse_down ") + fmt_point(x, y) +
                       (b == MouseButton::Left ? " left" : " right") +
                       (m == Modifiers{} ? "" : " mods"));
        run_during();
    }
    void mouse_up(float x, float y, MouseButton, Modifiers) override {
        log->push_back("mouse_up " + fmt_point(x, y));
    }
    void drag_move(float x, float y, float dx, float dy) override {
        log->push_back("drag_move " + fmt_point(x, y) + " " + fmt_point(dx, dy));
    }
    void mouse_moved(float x, float y) override {
        log->push_back("mouse_moved " + fmt_point(x, y));
    }
    bool mouse_moved_needs_redraw(float x, float y) override {
        // The base method still runs, and the returned move_redraw lets a test decide whether a
        // move repaints.
        App::mouse_moved_needs_redraw(x, y);
        return move_redraw;
    }
    void scroll(float dx, float dy, float x, float y) override {
        log->push_back("scroll " + fmt_point(dx, dy) + " at " + fmt_point(x, y));
    }
    void key_down(KeyCode k, Modifiers m) override {
        // Only shift and command are logged, so a control-only press logs as a bare key.
        log->push_back(std::string("key_down ") + key_code_name(k) + (m.shift ? " shift" : "") +
                       (m.command ? " command" : ""));
        run_during();
    }
    void text_input(std::string_view t) override { log->push_back("text " + std::string(t)); }
    void menu_action(std::string_view id) override {
        log->push_back("menu " + std::string(id));
        run_during();
    }
    bool is_window_drag_point(float, float) override { return drag_point; }
    bool wants_redraw() override { return redraw; }
    // Logging "blink?" shows exactly when the view asked about blinking.
    bool wants_cursor_blink() override {
        log->push_back("blink?");
        return blink;
    }
    bool may_close = true;
    bool close_requested() override {
        log->push_back("close?");
        run_during();
        return may_close;
    }
    void update(UpdateContext& ctx) override {
        log->push_back("update " + std::to_string(ctx.frame));
        // Each context is moved into updates so a test can inspect frame, dt, time and events
        // after tick_frame returns.
        updates.push_back(std::move(ctx));
    }
};

// host and app_ptr are declared before view, so they exist when view binds to them. inner is
// filled in the constructor body and stored into app_ptr only when published is true. An
// unpublished rig leaves the view with a null app pointer.
struct Rig {
    std::vector<std::string> log;
    FakeHost host;
    std::atomic<AppInner*> app_ptr{nullptr};
    AppInner inner;
    LogApp* app;
    QuentaView view{host, app_ptr};

    explicit Rig(bool frame_loop = false, bool published = true) {
        auto a = std::make_unique<LogApp>(&log);
        // inner.app owns the LogApp; app is a non-owning pointer for tests to set flags through.
        app = a.get();
        inner.app = std::move(a);
        inner.frame_loop = frame_loop;
        // With start and last_frame on the host clock, a tick 250 ms later gives dt and time of
        // 0.25.
        inner.start = inner.last_frame = host.clock;
        if (published) app_ptr.store(&inner);
    }
};

constexpr Point kAt{10, 20};

// Every case starts from a fresh direct-callback Rig, so logs and repaint counts never carry over.
TEST(View, RepaintMatrixWithDirectCallbacks) {
    struct Case {
        const char* name;
        std::function<void(QuentaView&)> act;
        std::vector<std::string> calls;
        int repaints;
    };
    const Case cases[] = {
        {"left press calls mouse_down and repaints",
         [](QuentaView& v) { v.mouse_down(kAt); },
         {"mouse_down 10,20 left"},
         1},
        {"right press calls mouse_down with right",
         [](QuentaView& v) { v.right_mouse_down(kAt); },
         {"mouse_down 10,20 right"},
         1},
        {"release calls mouse_up", [](QuentaView& v) { v.mouse_up(kAt); }, {"mouse_up 10,20"}, 1},
        {"drag delivers a zero delta",
         [](QuentaView& v) {
             // With direct callbacks the drag delta is always 0,0, even though the point moves
             // from 10,20 to 15,30. Only the frame-loop queue computes deltas.
             v.mouse_dragged(kAt);
             v.mouse_dragged(Point{15, 30});
         },
         {"drag_move 10,20 0,0", "drag_move 15,30 0,0"},
         2},
        {"wheel passes dy unscaled with dx 0",
         [](QuentaView& v) { v.scroll_wheel(0, -40, kAt); },
         {"scroll 0,-40 at 10,20"},
         1},
        {"move reaches mouse_moved and repaints",
         [](QuentaView& v) { v.mouse_moved(kAt); },
         {"mouse_moved 10,20"},
         1},
        {"item without identifier does nothing",
         [](QuentaView& v) { v.menu_action(std::nullopt); },
         {},
         0},
        {"menu item reaches menu_action",
         [](QuentaView& v) { v.menu_action("quit"); },
         {"menu quit"},
         1},
        {"delayed repaint only repaints", [](QuentaView& v) { v.anim_tick(); }, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.act(rig.view);
        EXPECT_EQ(rig.log, c.calls);
        EXPECT_EQ(rig.host.repaints, c.repaints);
    }
}

// The move still reaches mouse_moved, but the app answering false leaves the repaint count at
// zero.
TEST(View, MoveRepaintsOnlyWhenTheAppAsks) {
    Rig rig;
    rig.app->move_redraw = false;
    rig.view.mouse_moved(kAt);
    EXPECT_EQ(rig.log, std::vector<std::string>{"mouse_moved 10,20"});
    EXPECT_EQ(rig.host.repaints, 0);
}

// With no app published, the press, release, drag, wheel and menu handlers still ask for one
// repaint each. Move, key, blink and paint ask for none, and draw_rect reports false.
TEST(View, WithoutAnAppHandlersRepaintButCallNothing) {
    struct Case {
        const char* name;
        std::function<void(QuentaView&)> act;
        int repaints;
    };
    const Case cases[] = {
        {"left press", [](QuentaView& v) { v.mouse_down(kAt); }, 1},
        {"right press", [](QuentaView& v) { v.right_mouse_down(kAt); }, 1},
        {"release", [](QuentaView& v) { v.mouse_up(kAt); }, 1},
        {"drag", [](QuentaView& v) { v.mouse_dragged(kAt); }, 1},
        {"wheel", [](QuentaView& v) { v.scroll_wheel(0, 40, kAt); }, 1},
        {"move", [](QuentaView& v) { v.mouse_moved(kAt); }, 0},
        {"key",
         [](QuentaView& v) {
             v.key_down(KeyInput{0, 0, "a"});
         },
         0},
        {"menu", [](QuentaView& v) { v.menu_action("quit"); }, 1},
        {"blink", [](QuentaView& v) { v.blink_tick(); }, 0},
        {"paint", [](QuentaView& v) { EXPECT_FALSE(v.draw_rect()); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // published=false keeps app_ptr null for the view's whole life.
        Rig rig(false, /*published=*/false);
        c.act(rig.view);
        EXPECT_TRUE(rig.log.empty());
        EXPECT_EQ(rig.host.repaints, c.repaints);
    }
}

// In both modes a press on a drag point becomes a host window drag: no callback, no queued event,
// no repaint.
TEST(View, DragPointMovesTheWindowWithoutCallbackOrRepaint) {
    for (bool frame_loop : {false, true}) {
        SCOPED_TRACE(frame_loop ? "frame loop" : "direct");
        Rig rig(frame_loop);
        rig.app->drag_point = true;
        rig.view.mouse_down(kAt);
        EXPECT_EQ(rig.host.drags, 1);
        EXPECT_TRUE(rig.log.empty());
        // inner.events is the frame-loop input queue that tick_frame hands to update.
        EXPECT_TRUE(rig.inner.events.empty());
        EXPECT_EQ(rig.host.repaints, 0);
    }
}

// The first paint resizes from 800 x 600, the repeat paint does not, and the size change resizes
// again. A single renderer is made; later paints go through reuse_renderer.
TEST(View, PaintResizesOnlyOnSizeChangeAndMakesOneRenderer) {
    Rig rig;
    EXPECT_TRUE(rig.view.draw_rect());
    EXPECT_TRUE(rig.view.draw_rect());
    rig.host.size = Size{640, 480};
    EXPECT_TRUE(rig.view.draw_rect());
    EXPECT_EQ(rig.log, (std::vector<std::string>{"resize 800,600", "draw 800,600", "draw 800,600",
                                                 "resize 640,480", "draw 640,480"}));
    EXPECT_EQ(rig.host.renderers_made, 1);
}

// A zero size at the first paint gives a draw with no resize before it.
TEST(View, EmptyViewIsNotResizedAtFirstPaint) {
    Rig rig;
    rig.host.size = Size{0, 0};
    rig.view.draw_rect();
    EXPECT_EQ(rig.log, std::vector<std::string>{"draw 0,0"});
}

// A paint after which the app wants a redraw schedules one tick 1/60 s later. When it stops
// wanting one, no further tick is scheduled.
TEST(View, WantsRedrawSchedulesOneRepaintASixtiethLater) {
    Rig rig;
    rig.app->redraw = true;
    rig.view.draw_rect();
    ASSERT_EQ(rig.host.anim_ticks.size(), 1u);
    EXPECT_DOUBLE_EQ(rig.host.anim_ticks[0], 1.0 / 60.0);
    rig.app->redraw = false;
    rig.view.draw_rect();
    EXPECT_EQ(rig.host.anim_ticks.size(), 1u);
}

// blink_tick always asks the app, and repaints only when the answer is true.
TEST(View, BlinkTickRepaintsWhenTheAppWantsIt) {
    for (bool blink : {false, true}) {
        Rig rig;
        rig.app->blink = blink;
        rig.view.blink_tick();
        EXPECT_EQ(rig.log, std::vector<std::string>{"blink?"});
        EXPECT_EQ(rig.host.repaints, blink ? 1 : 0);
    }
}

// During an outer handler, re-entered handlers reach no app method. draw_rect and close_requested
// return false, close without asking the app. blink_tick and anim_tick still run. The expected
// calls hold the outer handler's own lines plus the single "blink?".
TEST(View, ReenteredHandlersAreDroppedButTicksAreNot) {
    struct Case {
        const char* name;
        std::function<void(QuentaView&)> outer;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"inside mouse_down",
         [](QuentaView& v) { v.mouse_down(kAt); },
         {"mouse_down 10,20 left", "blink?"}},
        {"inside key_down",
         [](QuentaView& v) {
             v.key_down(KeyInput{36, 0, "\r"});
         },
         {"key_down Return", "blink?"}},
        {"inside menu_action",
         [](QuentaView& v) { v.menu_action("save"); },
         {"menu save", "blink?"}},
        {"inside draw",
         [](QuentaView& v) { v.draw_rect(); },
         {"resize 800,600", "draw 800,600", "blink?"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.app->blink = true;
        int repaints_inside = -1;
        rig.app->during = [&] {
            // What a nested run loop would deliver while the handler runs.
            int before = rig.host.repaints;
            EXPECT_FALSE(rig.view.draw_rect());
            rig.view.mouse_down(Point{1, 1});
            rig.view.right_mouse_down(Point{1, 1});
            rig.view.mouse_up(Point{1, 1});
            rig.view.mouse_dragged(Point{1, 1});
            rig.view.mouse_moved(Point{1, 1});
            rig.view.scroll_wheel(0, 40, Point{1, 1});
            rig.view.key_down(KeyInput{0, 0, "a"});
            rig.view.menu_action("quit");
            // A close while a dialog of the application is up keeps the
            // window, without asking it.
            EXPECT_FALSE(rig.view.close_requested());
            rig.view.tick_frame();
            rig.view.blink_tick();  // not guarded: asks and repaints
            rig.view.anim_tick();   // not guarded: repaints
            // Exactly 2 are expected: one from blink_tick (blink is true) and one from anim_tick.
            // The dropped handlers add none.
            repaints_inside = rig.host.repaints - before;
        };
        c.outer(rig.view);
        EXPECT_EQ(rig.log, c.calls);
        EXPECT_EQ(repaints_inside, 2);
        // The guard is released when the outer handler returns.
        rig.log.clear();
        // Reaching mouse_up here proves the re-entry guard was cleared on return.
        rig.view.mouse_up(kAt);
        EXPECT_EQ(rig.log, std::vector<std::string>{"mouse_up 10,20"});
    }
}

// The app's answer is returned as is. With no app published, the window always closes.
TEST(View, TheApplicationDecidesWhetherTheWindowCloses) {
    for (bool may_close : {true, false}) {
        SCOPED_TRACE(may_close ? "closes" : "kept open");
        Rig rig;
        rig.app->may_close = may_close;
        EXPECT_EQ(rig.view.close_requested(), may_close);
        EXPECT_EQ(rig.log, std::vector<std::string>{"close?"});
    }
    Rig without_app(/*frame_loop=*/false, /*published=*/false);
    EXPECT_TRUE(without_app.view.close_requested());
}

// KeyInput holds a key code, modifier flags and the typed characters. The cases show which keys
// reach key_down and how text is filtered. Control characters are dropped, command or control
// suppresses text, and keys such as digits give text only.
TEST(View, KeyPressesGiveKeysAndFilteredText) {
    constexpr uint64_t kShift = kShiftFlag, kCmd = kCommandFlag, kCtrl = kControlFlag;
    struct Case {
        const char* name;
        KeyInput press;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"return gives the key and no text", {36, 0, "\r"}, {"key_down Return"}},
        {"space gives the key then the text", {49, 0, " "}, {"key_down Space", "text  "}},
        {"digit gives text only", {23, 0, "5"}, {"text 5"}},
        {"shift-a gives A with shift and the text",
         {0, kShift, "A"},
         {"key_down A shift", "text A"}},
        {"command-a gives the key and no text", {0, kCmd, "a"}, {"key_down A command"}},
        {"control suppresses the text", {0, kCtrl, "a"}, {"key_down A"}},
        {"function key gives private-use text only",
         {122, 0, "\xEF\x9C\x84"},
         {"text \xEF\x9C\x84"}},
        {"control characters are dropped", {0, 0, "a\x01\xC2\x85"}, {"key_down A", "text a"}},
        {"escape types nothing", {53, 0, "\x1b"}, {"key_down Escape"}},
        {"arrow types nothing even with printable characters", {123, 0, "x"}, {"key_down Left"}},
        {"unmapped key with only control characters: nothing", {76, 0, "\x03"}, {}},
        {"code above the table is unknown", {200, 0, "é"}, {"text é"}},
        {"forward delete", {117, 0, "\x7f"}, {"key_down Delete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.view.key_down(c.press);
        EXPECT_EQ(rig.log, c.calls);
        // Every key press repaints once, even the one that reaches no app method at all.
        EXPECT_EQ(rig.host.repaints, 1);
    }
}

// With the frame loop on, left presses, drags, releases, moves, wheel and key presses are queued
// in inner.events. Text and the right press still go straight to the app. The seven calls other
// than the move each repaint.
TEST(View, FrameLoopQueuesInputAndHandsItOverAtTheTick) {
    Rig rig(/*frame_loop=*/true);
    rig.view.mouse_down(Point{10, 10});
    rig.view.mouse_dragged(Point{14, 7});
    rig.view.mouse_dragged(Point{20, 7});
    rig.view.mouse_up(Point{20, 7});
    rig.view.mouse_moved(Point{21, 8});
    rig.view.scroll_wheel(0, 40, Point{21, 8});
    rig.view.key_down(KeyInput{0, kShiftFlag, "A"});
    rig.view.right_mouse_down(Point{3, 4});  // still a direct call
    EXPECT_EQ(rig.log, (std::vector<std::string>{"text A", "mouse_down 3,4 right"}));
    // A move neither calls the app nor repaints; the other seven repaint.
    EXPECT_EQ(rig.host.repaints, 7);

    // The clock advances 250 ms, then 500 ms, so the first update gets dt 0.25 and time 0.25, and
    // the second gets dt 0.5 and time 0.75.
    rig.host.clock += std::chrono::milliseconds(250);
    rig.view.tick_frame();
    rig.host.clock += std::chrono::milliseconds(500);
    rig.view.tick_frame();
    ASSERT_EQ(rig.app->updates.size(), 2u);
    const UpdateContext& first = rig.app->updates[0];
    EXPECT_EQ(first.frame, 1u);
    EXPECT_FLOAT_EQ(first.dt, 0.25f);
    EXPECT_FLOAT_EQ(first.time, 0.25f);
    ASSERT_EQ(first.events.size(), 7u);
    auto down = std::get<Event::MouseDown>(first.events[0].value);
    EXPECT_EQ(down.button, MouseButton::Left);
    EXPECT_EQ(down.count, 1u);
    auto drag1 = std::get<Event::MouseDrag>(first.events[1].value);
    // Queued drags carry the delta from the previous pointer position: 10,10 to 14,7 gives 4,-3,
    // and 14,7 to 20,7 gives 6,0.
    EXPECT_EQ((std::vector<float>{drag1.dx, drag1.dy}), (std::vector<float>{4, -3}));
    auto drag2 = std::get<Event::MouseDrag>(first.events[2].value);
    EXPECT_EQ((std::vector<float>{drag2.dx, drag2.dy}), (std::vector<float>{6, 0}));
    EXPECT_EQ(first.events[3].tag(), Event::MouseUp::tag);
    EXPECT_EQ(first.events[4].tag(), Event::MouseMove::tag);
    auto scroll = std::get<Event::Scroll>(first.events[5].value);
    EXPECT_EQ((std::vector<float>{scroll.dx, scroll.dy, scroll.x, scroll.y}),
              (std::vector<float>{0, 40, 21, 8}));
    auto key = std::get<Event::KeyDown>(first.events[6].value);
    EXPECT_EQ(key.key, KeyCode::A);
    EXPECT_TRUE(key.modifiers.shift);

    const UpdateContext& second = rig.app->updates[1];
    EXPECT_EQ(second.frame, 2u);
    EXPECT_FLOAT_EQ(second.dt, 0.5f);
    EXPECT_FLOAT_EQ(second.time, 0.75f);
    // The first tick empties the queue, so the second update carries no events.
    EXPECT_TRUE(second.events.empty());
    // 9 is the 7 repaints from input plus one for each of the two ticks.
    EXPECT_EQ(rig.host.repaints, 9);
}

// The menu built over the view sends a chosen item through menu_action, exactly like a click, with
// one repaint. choose returns false for an unknown id or the empty separator id, with no call and
// no repaint.
TEST(View, MenuBarChoiceActsLikeAClickOnTheItem) {
    struct Case {
        const char* name;
        std::string_view id;
        bool chosen;
    };
    const Case cases[] = {
        {"quit only reports itself", "quit", true},
        {"minimize too", "window_minimize", true},
        {"an unknown identifier is no item", "open_everything", false},
        {"separators cannot be chosen", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        MenuBar menu = build_main_menu(rig.view);
        EXPECT_EQ(menu.choose(c.id), c.chosen);
        EXPECT_EQ(rig.log, c.chosen ? std::vector<std::string>{"menu " + std::string(c.id)}
                                    : std::vector<std::string>{});
        EXPECT_EQ(rig.host.repaints, c.chosen ? 1 : 0);
    }
}

// A matched key equivalent reaches the app only as menu_action with the item's id, never through
// key_down. A press with no match returns false and logs nothing.
TEST(View, MenuKeyEquivalentGoesToMenuActionNotKeyDown) {
    Rig rig;
    MenuBar menu = build_main_menu(rig.view);
    EXPECT_TRUE(menu.perform_key_equivalent("Z", Modifiers{.shift = true, .command = true}));
    EXPECT_FALSE(menu.perform_key_equivalent("k", Modifiers{.command = true}));
    EXPECT_EQ(rig.log, std::vector<std::string>{"menu edit_redo"});
}

// With direct callbacks there is no queue, so a frame tick neither updates the app nor repaints.
TEST(View, FrameTickDoesNothingWithDirectCallbacks) {
    Rig rig;
    rig.view.tick_frame();
    EXPECT_TRUE(rig.log.empty());
    EXPECT_EQ(rig.host.repaints, 0);
}

}  // namespace
