// The real window: a probe application on a private X server, driven with
// XTest, its callbacks read back from its log.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cairo/cg_renderer.hpp"
#include "platform/cairo/graphics_context.hpp"
#include "platform/cairo/icon.hpp"
#include "testing/gl/frames.hpp"
#include "testing/window/probe_scene.hpp"
#include "testing/window/xvfb.hpp"
#include "testing/window/xvfb_suite.hpp"

using namespace korvel_testing;
using namespace std::chrono_literals;

namespace {

const char* kProbe = KORVEL_BINARY_DIR "/testing/window_probe/quenta_probe";

std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        for (const auto& p : prefixes) {
            if (l.rfind(p, 0) == 0) {
                out.push_back(l);
                break;
            }
        }
    }
    return out;
}

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// A System V shared-memory segment as the kernel lists it.
struct Segment {
    long bytes = 0;
    int attachments = 0;
};

// The segments that process `pid` made and that still exist (removed ones
// stay listed while anything has them attached).
std::vector<Segment> segments_made_by(pid_t pid) {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the column names
    std::vector<Segment> out;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, perms = 0, bytes = 0, creator = 0, last = 0, attachments = 0;
        if (!(fields >> key >> id >> perms >> bytes >> creator >> last >> attachments)) continue;
        if (creator == pid) out.push_back(Segment{bytes, static_cast<int>(attachments)});
    }
    return out;
}

constexpr const char* kNoShmVar = "KORVEL_X11_NO_SHM";

class WindowProbe : public XvfbSuite {
  protected:
    // Starts the probe and waits until its window is shown, painted and
    // focused. The desktop's scale comes from the private server's resources
    // and `env` alone, never from the environment the tests run in.
    void start(std::vector<std::string> args, const std::string& title = "Quenta probe",
               std::vector<std::pair<std::string, std::string>> env = {}) {
        ASSERT_TRUE(xvfb_);
        if (std::none_of(env.begin(), env.end(),
                         [](const auto& e) { return e.first == "DISPLAY"; }))
            env.emplace_back("DISPLAY", xvfb_->display_name());
        for (const char* name : {"GDK_SCALE", "QT_SCALE_FACTOR"}) {
            if (std::none_of(env.begin(), env.end(),
                             [&](const auto& e) { return e.first == name; }))
                env.emplace_back(name, "");
        }
        auto p = ChildProcess::spawn(kProbe, args, env);
        ASSERT_TRUE(p.ok()) << p.error().alt();
        probe_ = std::move(p).value();
        ASSERT_TRUE(probe_->wait_for_line("draw")) << "no first paint";
        ASSERT_TRUE(eventually([&] { return (win_ = find_window(d(), title)) != 0; }));
        ASSERT_TRUE(eventually([&] { return is_viewable(d(), win_) && has_focus(d(), win_); }));
        geo_ = window_geometry(d(), win_);
    }

    // Root coordinates of a point in the window.
    void point_at(int x, int y) { move_pointer(d(), geo_.x + x, geo_.y + y); }

    // Presses a last, recognisable key and waits for its text, so everything
    // injected before it has been handled.
    void settle() { ASSERT_TRUE(settle_ok()); }
    bool settle_ok() {
        // Only a line after this press counts: an earlier settle left one.
        size_t mark = probe_->mark();
        press_key(d(), XK_grave);
        return probe_->wait_for_line("text `", std::chrono::seconds(10), mark);
    }

    // The window's pixels as straight R, G, B, A bytes, as the off-screen
    // frames come.
    std::vector<uint8_t> shown() {
        Pixels p = screenshot(d(), win_);
        std::vector<uint8_t> rgba(p.rgb.size() * 4);
        for (size_t i = 0; i < p.rgb.size(); ++i) {
            rgba[i * 4] = static_cast<uint8_t>(p.rgb[i] >> 16);
            rgba[i * 4 + 1] = static_cast<uint8_t>(p.rgb[i] >> 8);
            rgba[i * 4 + 2] = static_cast<uint8_t>(p.rgb[i]);
            rgba[i * 4 + 3] = 255;
        }
        return rgba;
    }
    // Waits until the window shows the frame `expected` (of the window's
    // size) to within `tolerance` levels a channel; when it never does,
    // differing_ holds how many pixels differed last.
    bool shows(const std::vector<uint8_t>& expected, int tolerance = 0) {
        return eventually([&] {
            std::vector<uint8_t> rgba = shown();
            differing_ = rgba.size() == expected.size()
                             ? pixels_differing(rgba, expected, tolerance)
                             : std::max(rgba.size(), expected.size()) / 4;
            return differing_ == 0;
        });
    }

    // The window shows the probe scene of a window of 800 × 600 points at
    // one pixel a point, also where an Expose had it copy part of it again.
    void expect_probe_scene_shown_and_reexposed() {
        const std::vector<uint8_t> scene = cairo_frame(800, 600, draw_probe_scene);
        EXPECT_TRUE(shows(scene)) << differing_ << " pixels differ from the probe scene";
        flash_cover(d(), geo_.x + 100, geo_.y + 100, 300, 200);
        EXPECT_TRUE(shows(scene)) << differing_ << " pixels differ after an Expose";
    }

    std::unique_ptr<ChildProcess> probe_;
    XWindow win_ = 0;
    Geometry geo_;
    size_t differing_ = 0;
};

TEST_F(WindowProbe, DescriptionReachesTheWindowSystem) {
    constexpr long kUSPosition = 1, kPMinSize = 16, kPMaxSize = 32;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        long min_w, min_h, max_w, max_h;  // 0: no such limit
    };
    const Case cases[] = {
        {"minimum only", {"--size", "640", "480", "--min", "320", "240"}, 320, 240, 0, 0},
        {"maximum only", {"--size", "640", "480", "--max", "900", "700"}, 0, 0, 900, 700},
        {"equal limits fix the size",
         {"--size", "640", "480", "--min", "500", "400", "--max", "500", "400"},
         500,
         400,
         500,
         400},
        {"different limits apply neither",
         {"--size", "640", "480", "--min", "500", "400", "--max", "900", "700"},
         0,
         0,
         0,
         0},
        {"no resizable style keeps the size",
         {"--size", "640", "480", "--fixed"},
         640,
         480,
         640,
         480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--title", "Korvel \u2014 probe"});
        start(args, "Korvel \u2014 probe");
        if (HasFatalFailure()) return;
        EXPECT_EQ(string_property(d(), win_, "_NET_WM_NAME"), "Korvel \u2014 probe");
        // Bottom-left placement: the content's lower edge 100 points above
        // the bottom of the screen.
        EXPECT_EQ(geo_.x, 100);
        EXPECT_EQ(geo_.y, xvfb_->screen_height() - 100 - 480);
        EXPECT_EQ(geo_.width, 640);
        EXPECT_EQ(geo_.height, 480);
        auto hints = long_property(d(), win_, "WM_NORMAL_HINTS");
        ASSERT_TRUE(hints && hints->size() >= 9);
        long flags = (*hints)[0];
        EXPECT_TRUE(flags & kUSPosition);
        EXPECT_EQ((flags & kPMinSize) != 0, c.min_w != 0);
        EXPECT_EQ((flags & kPMaxSize) != 0, c.max_w != 0);
        if (c.min_w) {
            EXPECT_EQ((std::vector<long>{(*hints)[5], (*hints)[6]}),
                      (std::vector<long>{c.min_w, c.min_h}));
        }
        if (c.max_w) {
            EXPECT_EQ((std::vector<long>{(*hints)[7], (*hints)[8]}),
                      (std::vector<long>{c.max_w, c.max_h}));
        }
        probe_.reset();
    }
}

TEST_F(WindowProbe, PositionDecorationsIconAndWindowId) {
    start({"--position", "200", "150", "--size", "400", "300", "--borderless", "--show-window-id"});
    if (HasFatalFailure()) return;
    EXPECT_EQ(count_of(probe_->lines(), "window " + std::to_string(win_)), 1u)
        << "the application sees the id that dialogs attach to";
    EXPECT_EQ(geo_.x, 200);
    EXPECT_EQ(geo_.y, xvfb_->screen_height() - 150 - 300);
    auto motif = long_property(d(), win_, "_MOTIF_WM_HINTS");
    ASSERT_TRUE(motif && motif->size() == 5);
    EXPECT_EQ((*motif)[2], 0) << "a borderless window asks for no decorations";

    auto icon = long_property(d(), win_, "_NET_WM_ICON");
    ASSERT_TRUE(icon);
    quenta::IconImage image = quenta::draw_quenta_icon();
    auto expected = quenta::net_wm_icon_data(image.get());
    ASSERT_EQ(icon->size(), expected.size());
    EXPECT_TRUE(
        std::equal(icon->begin(), icon->end(), expected.begin(), [](long a, unsigned long b) {
            // 32-bit items come back sign-extended into longs.
            return (static_cast<unsigned long>(a) & 0xFFFFFFFF) == b;
        }));
}

TEST_F(WindowProbe, ButtonsAndWheelReachTheAppWithViewCoordinates) {
    start({});
    if (HasFatalFailure()) return;
    point_at(30, 40);
    size_t mark = probe_->mark();
    click(d(), 1);
    click(d(), 3);
    click(d(), 4);
    click(d(), 5);
    click(d(), 2);  // the middle button means nothing to the view
    settle();
    auto lines = starting_with(probe_->lines_since(mark), {"mouse_down", "mouse_up", "scroll"});
    EXPECT_EQ(lines, (std::vector<std::string>{"mouse_down 30 40 left", "mouse_up 30 40",
                                               "mouse_down 30 40 right", "scroll 0 40 30 40",
                                               "scroll 0 -40 30 40"}));
}

TEST_F(WindowProbe, LeftDragDeliversZeroDeltas) {
    start({});
    if (HasFatalFailure()) return;
    point_at(10, 10);
    size_t mark = probe_->mark();
    press_button(d(), 1);
    point_at(50, 60);
    release_button(d(), 1);
    settle();
    auto lines = starting_with(probe_->lines_since(mark), {"mouse_down", "mouse_up", "drag_move"});
    EXPECT_EQ(lines, (std::vector<std::string>{"mouse_down 10 10 left", "drag_move 50 60 0 0",
                                               "mouse_up 50 60"}));
}

TEST_F(WindowProbe, DragsWithOtherButtonsAreNoMoves) {
    start({});
    if (HasFatalFailure()) return;
    point_at(30, 40);
    ASSERT_TRUE(probe_->wait_for_line("mouse_moved 30 40"));
    size_t mark = probe_->mark();
    press_button(d(), 3);
    point_at(60, 70);
    release_button(d(), 3);
    press_button(d(), 2);
    point_at(80, 90);
    release_button(d(), 2);
    point_at(100, 110);
    settle();
    auto lines = starting_with(probe_->lines_since(mark), {"mouse_", "drag_move"});
    EXPECT_EQ(lines, (std::vector<std::string>{"mouse_down 30 40 right", "mouse_moved 100 110"}));
}

TEST_F(WindowProbe, KeysGivePositionalCodesAndText) {
    start({});
    if (HasFatalFailure()) return;
    size_t mark = probe_->mark();
    press_key(d(), XK_a);
    press_key(d(), XK_a, {XK_Shift_L});
    press_key(d(), XK_Return);
    press_key(d(), XK_5);
    press_key(d(), XK_space);
    press_key(d(), XK_F1);
    press_key(d(), XK_Left);
    press_key(d(), XK_a, {XK_Alt_L});
    press_key(d(), XK_a, {XK_Super_L});
    press_key(d(), XK_Shift_L);  // a modifier alone is no key press
    settle();
    auto lines = starting_with(probe_->lines_since(mark), {"key_down", "text"});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "key_down A", "text a", "key_down A shift", "text A", "key_down Return",
                         "text 5", "key_down Space", "text  ", "text \xEF\x9C\x84", "key_down Left",
                         "key_down A option", "text a", "key_down A control", "text `"}));
}

TEST_F(WindowProbe, MenuChordsReachMenuActionInsteadOfKeyDown) {
    start({});
    if (HasFatalFailure()) return;
    size_t mark = probe_->mark();
    press_key(d(), XK_q, {XK_Control_L});
    press_key(d(), XK_z, {XK_Control_L});
    press_key(d(), XK_z, {XK_Control_L, XK_Shift_L});
    press_key(d(), XK_slash, {XK_Control_L, XK_Shift_L});
    press_key(d(), XK_k, {XK_Control_L});  // no item: an ordinary key press
    settle();
    auto lines = starting_with(probe_->lines_since(mark), {"key_down", "text", "menu"});
    EXPECT_EQ(lines, (std::vector<std::string>{"menu quit", "menu edit_undo", "menu edit_redo",
                                               "menu help", "key_down K command", "text `"}));
    // The quit item only reports itself; the probe keeps running.
    EXPECT_FALSE(probe_->wait_exit(100ms).has_value());
}

TEST_F(WindowProbe, DragPointMovesTheWindowWithoutCallbacks) {
    start({"--drag-band", "30"});
    if (HasFatalFailure()) return;
    Geometry before = geo_;
    point_at(50, 10);
    ASSERT_TRUE(probe_->wait_for_line("mouse_moved 50 10"));
    probe_->read_for(100ms);
    size_t mark = probe_->mark();
    press_button(d(), 1);
    move_pointer(d(), before.x + 150, before.y + 70);
    move_pointer(d(), before.x + 250, before.y + 90);
    release_button(d(), 1);
    ASSERT_TRUE(eventually([&] {
        Geometry g = window_geometry(d(), win_);
        return g.x == before.x + 200 && g.y == before.y + 80;
    })) << "window did not follow the pointer";
    probe_->read_for(300ms);
    auto lines = probe_->lines_since(mark);
    auto callbacks = starting_with(lines, {"mouse_", "drag_move", "draw", "key", "text"});
    EXPECT_TRUE(callbacks.empty()) << callbacks.front();
}

TEST_F(WindowProbe, BlinkTickRepaintsAboutFourTimesASecond) {
    start({"--blink"});
    if (HasFatalFailure()) return;
    size_t mark = probe_->mark();
    probe_->read_for(2000ms);
    auto lines = probe_->lines_since(mark);
    // 0.265 s ticks: about 7.5 in two seconds; the bounds only catch a
    // timer that does not run or runs far too often.
    EXPECT_GE(count_of(lines, "draw"), 4u);
    EXPECT_LE(count_of(lines, "draw"), 12u);
    // Each tick asks, then paints; the interval may end between the two.
    auto blinks = static_cast<long>(count_of(lines, "blink"));
    auto draws = static_cast<long>(count_of(lines, "draw"));
    EXPECT_LE(std::labs(blinks - draws), 1);
}

TEST_F(WindowProbe, BlinkTickWithoutBlinkDoesNotRepaint) {
    start({});
    if (HasFatalFailure()) return;
    size_t mark = probe_->mark();
    probe_->read_for(800ms);
    auto lines = probe_->lines_since(mark);
    EXPECT_GE(count_of(lines, "blink"), 1u);
    EXPECT_EQ(count_of(lines, "draw"), 0u);
}

TEST_F(WindowProbe, WantsRedrawGivesOneMoreRepaintEachTime) {
    start({"--redraw", "5"});
    if (HasFatalFailure()) return;
    // The first paint plus five follow-ups, then nothing more.
    ASSERT_TRUE(eventually([&] {
        probe_->read_for(20ms);
        return count_of(probe_->lines(), "draw") >= 6;
    }));
    probe_->read_for(300ms);
    EXPECT_EQ(count_of(probe_->lines(), "draw"), 6u);
}

TEST_F(WindowProbe, ScreenshotEqualsAnOffscreenRenderAndExposeOnlyRecopies) {
    start({});
    if (HasFatalFailure()) return;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 800, 600);
    cairo_t* cr = cairo_create(surface);
    {
        quenta::GraphicsContextScope scope(cr);
        quenta::CgRenderer renderer(quenta::Rect(0, 0, 800, 600));
        draw_probe_scene(renderer);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    std::vector<uint32_t> expected(800 * 600);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < 600; ++y) {
        for (int x = 0; x < 800; ++x) {
            expected[static_cast<size_t>(y * 800 + x)] =
                reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
        }
    }
    cairo_surface_destroy(surface);

    auto same_as_render = [&] {
        Pixels p = screenshot(d(), win_);
        return p.width == 800 && p.height == 600 && p.rgb == expected;
    };
    ASSERT_TRUE(eventually(same_as_render));

    // Cover part of the window and uncover it: the Expose is served from the
    // retained frame, without a paint.
    size_t mark = probe_->mark();
    flash_cover(d(), geo_.x + 100, geo_.y + 100, 300, 200);
    EXPECT_TRUE(eventually(same_as_render));
    probe_->read_for(200ms);
    EXPECT_EQ(count_of(probe_->lines_since(mark), "draw"), 0u);
}

TEST_F(WindowProbe, NestedRunLoopDropsInputButKeepsTimers) {
    start({"--modal-on-right"});
    if (HasFatalFailure()) return;
    point_at(60, 70);
    size_t mark = probe_->mark();
    click(d(), 3);
    ASSERT_TRUE(probe_->wait_for_line("modal begin"));
    click(d(), 1);
    press_key(d(), XK_b);
    press_key(d(), XK_q, {XK_Control_L});
    ASSERT_TRUE(probe_->wait_for_line("modal end"));
    settle();
    auto lines = probe_->lines_since(mark);
    auto begin = std::find(lines.begin(), lines.end(), "modal begin");
    auto end = std::find(lines.begin(), lines.end(), "modal end");
    ASSERT_TRUE(begin < end);
    std::vector<std::string> during(begin + 1, end);
    EXPECT_GE(count_of(during, "blink"), 6u);
    EXPECT_EQ(count_of(during, "blink"), during.size()) << "only the blink timer runs meanwhile";
    // The input that arrived during the wait is gone for good.
    std::vector<std::string> after(end + 1, lines.end());
    EXPECT_EQ(starting_with(after, {"mouse_", "key_", "menu", "text"}),
              std::vector<std::string>{"text `"});
}

TEST_F(WindowProbe, FrameLoopQueuesInputForUpdate) {
    start({"--frame-loop"});
    if (HasFatalFailure()) return;
    point_at(20, 20);
    click(d(), 1);
    EXPECT_TRUE(eventually([&] {
        probe_->read_for(20ms);
        return !starting_with(probe_->lines(), {"update "}).empty();
    }));
    EXPECT_TRUE(starting_with(probe_->lines(), {"mouse_down 20 20 left"}).empty());
}

TEST_F(WindowProbe, DragPointHandsTheMoveToTheWindowManager) {
    start({"--drag-band", "30"});
    if (HasFatalFailure()) return;
    FakeWindowManager wm(d());
    point_at(50, 10);
    size_t mark = probe_->mark();
    press_button(d(), 1);
    auto request = wm.wait_move_resize();
    release_button(d(), 1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->window, win_);
    EXPECT_EQ((std::vector<long>{request->x_root, request->y_root, request->direction,
                                 request->button, request->source}),
              (std::vector<long>{geo_.x + 50, geo_.y + 10, 8, 1, 1}));
    probe_->read_for(200ms);
    EXPECT_TRUE(starting_with(probe_->lines_since(mark), {"mouse_down", "mouse_up"}).empty());
}

TEST_F(WindowProbe, ResizeRepaintsAtTheNewSize) {
    start({});
    if (HasFatalFailure()) return;
    resize_window(d(), win_, 500, 400);
    ASSERT_TRUE(probe_->wait_for_line("resize 500 400"));
    EXPECT_TRUE(probe_->wait_for_line("draw"));
    EXPECT_TRUE(eventually([&] { return screenshot(d(), win_).width == 500; }));
}

// A server on this machine that offers MIT-SHM (Xvfb does) gets the frame
// through a segment that both hold; KORVEL_X11_NO_SHM sends it through the
// connection instead. The window shows the same either way.
TEST_F(WindowProbe, FramesGoThroughSharedMemoryUnlessTurnedOff) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        size_t segments;
    };
    const Case cases[] = {
        {"the server offers shared memory", {}, 1},
        {"shared memory turned off", {{kNoShmVar, "1"}}, 0},
        {"an empty setting turns nothing off", {{kNoShmVar, ""}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({}, "Quenta probe", c.env);
        if (HasFatalFailure()) return;
        expect_probe_scene_shown_and_reexposed();
        std::vector<Segment> segments = segments_made_by(probe_->pid());
        ASSERT_EQ(segments.size(), c.segments);
        if (!segments.empty()) {
            EXPECT_EQ(segments[0].bytes, 800 * 600 * 4);
            EXPECT_EQ(segments[0].attachments, 2) << "the probe's and the server's";
        }
        probe_.reset();
    }
}

// Each frame's segment goes with the frame (a new size), and the last one
// with the window, also when the process is killed outright.
TEST_F(WindowProbe, FrameSegmentsGoWithTheirFramesAndTheProcess) {
    start({});
    if (HasFatalFailure()) return;
    const pid_t pid = probe_->pid();
    for (auto [w, h] : {std::pair{500, 400}, {640, 480}, {300, 200}}) {
        resize_window(d(), win_, w, h);
        ASSERT_TRUE(probe_->wait_for_line("resize " + std::to_string(w) + " " + std::to_string(h)));
        EXPECT_TRUE(eventually([&, w = w, h = h] {
            std::vector<Segment> segments = segments_made_by(pid);
            return segments.size() == 1 && segments[0].bytes == w * h * 4;
        })) << segments_made_by(pid).size()
            << " segments at " << w << " x " << h;
    }
    close_window(d(), win_);
    EXPECT_EQ(probe_->wait_exit(), 0);
    EXPECT_TRUE(eventually([&] { return segments_made_by(pid).empty(); }));

    start({});
    if (HasFatalFailure()) return;
    const pid_t killed = probe_->pid();
    ASSERT_EQ(segments_made_by(killed).size(), 1u);
    ::kill(killed, SIGKILL);
    EXPECT_EQ(probe_->wait_exit(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return segments_made_by(killed).empty(); }))
        << "a killed window's segment outlives it";
}

TEST_F(WindowProbe, CharactersOutsideTheKeymapArriveAsText) {
    start({});
    if (HasFatalFailure()) return;
    struct Case {
        const char* name;
        unsigned long keysym;
        const char* text;
    };
    const Case cases[] = {
        {"a Latin-1 letter", XK_eacute, "text \u00e9"},
        {"a sign beyond Latin-1", XK_EuroSign, "text \u20ac"},
        {"a Cyrillic letter", XK_Cyrillic_a, "text \u0430"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned code = bind_spare_key(d(), c.keysym);
        ASSERT_NE(code, 0u);
        size_t mark = probe_->mark();
        press_key_code(d(), code);
        settle();
        EXPECT_EQ(starting_with(probe_->lines_since(mark), {"key_down", "text"}),
                  (std::vector<std::string>{c.text, "text `"}));
    }
}

TEST_F(WindowProbe, StartingOffTheMainThreadStopsAfterInit) {
    auto p = ChildProcess::spawn(kProbe, {"--from-thread"}, {{"DISPLAY", xvfb_->display_name()}},
                                 /*merge_stderr=*/true);
    ASSERT_TRUE(p.ok());
    std::unique_ptr<ChildProcess> probe = std::move(p).value();
    EXPECT_FALSE(probe->wait_exit().has_value()) << "the process must stop, not exit";
    const auto& lines = probe->lines();
    auto init = std::find(lines.begin(), lines.end(), "init");
    auto stop = std::find(lines.begin(), lines.end(), "Must run on main thread");
    EXPECT_TRUE(init < stop && stop != lines.end());
    EXPECT_EQ(find_window(d(), "Quenta probe"), 0u);
}

TEST_F(WindowProbe, ClosingTheWindowExitsZero) {
    start({});
    if (HasFatalFailure()) return;
    close_window(d(), win_);
    EXPECT_EQ(probe_->wait_exit(), 0);
}

// The GL path: the same probe with use_metal set, so the GL view ticks and
// the GL renderer draws through EGL into the window.
TEST_F(WindowProbe, GlViewTicksWithQueuedInputAndShowsTheGlFrame) {
    start({"--use-metal", "--size", "400", "300"});
    if (HasFatalFailure()) return;
    // The first tick resizes, updates frame 1 with what was queued since
    // start-up, then draws.
    auto first = starting_with(probe_->lines(), {"resize", "update", "draw"});
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], "resize 400 300");
    EXPECT_EQ(first[1].rfind("update 1 ", 0), 0u) << first[1];
    EXPECT_EQ(first[2], "draw");

    size_t mark = probe_->mark();
    press_key(d(), XK_F5);
    ASSERT_TRUE(probe_->wait_for_line("event key_down F5", 10s, mark));
    EXPECT_TRUE(probe_->wait_for_line("event key_up F5", 10s, mark));
    EXPECT_TRUE(starting_with(probe_->lines_since(mark), {"key_down", "text"}).empty())
        << "no input callback runs on this path";

    auto gl = GlFrames::start(400, 300);
    ASSERT_TRUE(gl) << "no surfaceless EGL with OpenGL ES 3";
    const std::vector<uint8_t> expected = gl->frame(draw_probe_scene);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(shows(expected, 2))
        << differing_ << " pixels differ from the same frame drawn off screen";

    close_window(d(), win_);
    EXPECT_EQ(probe_->wait_exit(), 0);
}

// Without any EGL driver (glvnd pointed at no vendor) the GL path cannot
// make its context and stops with its fatal text.
TEST_F(WindowProbe, GlPathWithoutEglStopsWithItsMessage) {
    auto p = ChildProcess::spawn(kProbe, {"--use-metal", "--title", "No EGL"},
                                 {{"DISPLAY", xvfb_->display_name()},
                                  {"__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent.json"}},
                                 /*merge_stderr=*/true);
    ASSERT_TRUE(p.ok());
    std::unique_ptr<ChildProcess> probe = std::move(p).value();
    EXPECT_FALSE(probe->wait_exit().has_value()) << "the process must stop, not exit";
    EXPECT_EQ(count_of(probe->lines(), "Metal device required for MetalGameView"), 1u);
    EXPECT_TRUE(starting_with(probe->lines(), {"draw", "update"}).empty());
}

// A held key on the GL view: the server's repeats arrive as further key
// presses, and the one release only when the key is let go.
TEST_F(WindowProbe, GlViewHeldKeyRepeatsKeyDownsAndReleasesOnce) {
    start({"--use-metal", "--size", "400", "300"});
    if (HasFatalFailure()) return;
    size_t mark = probe_->mark();
    auto key_events = [&] { return starting_with(probe_->lines_since(mark), {"event key_"}); };
    hold_key(d(), XK_F5);
    // The server's repeat starts after its delay (660 ms by default).
    const bool repeated = eventually([&] {
        probe_->read_for(20ms);
        return count_of(key_events(), "event key_down F5") >= 3;
    });
    release_key(d(), XK_F5);
    ASSERT_TRUE(repeated) << "the held key did not repeat";
    ASSERT_TRUE(probe_->wait_for_line("event key_up F5", 10s, mark));
    probe_->read_for(100ms);
    std::vector<std::string> events = key_events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.back(), "event key_up F5");
    EXPECT_EQ(count_of(events, "event key_up F5"), 1u) << "a repeat is no release";
    EXPECT_EQ(count_of(events, "event key_down F5"), events.size() - 1);
}

// A server without MIT-SHM (as many remote and nested servers are): frames
// go through the connection.
class ServerWithoutShmProbe : public WindowProbe {
  protected:
    static void SetUpTestSuite() { start_server(1280, 1024, {}, {"-extension", "MIT-SHM"}); }
};

TEST_F(ServerWithoutShmProbe, FramesGoThroughTheConnection) {
    start({});
    if (HasFatalFailure()) return;
    expect_probe_scene_shown_and_reexposed();
    EXPECT_TRUE(segments_made_by(probe_->pid()).empty());
}

// The same server reached over TCP, as a remote display is: whatever the
// server offers, a segment of ours means nothing on another machine.
class ServerOverTcpProbe : public WindowProbe {
  protected:
    static void SetUpTestSuite() { start_server(1280, 1024, {}, {"-listen", "tcp"}); }
};

TEST_F(ServerOverTcpProbe, FramesGoThroughTheConnection) {
    start({}, "Quenta probe", {{"DISPLAY", "localhost" + xvfb_->display_name()}});
    if (HasFatalFailure()) return;
    expect_probe_scene_shown_and_reexposed();
    EXPECT_TRUE(segments_made_by(probe_->pid()).empty());
}

// A server that offers MIT-SHM but cannot reach our segments: here one in
// an IPC namespace of its own, as a server in another container is. It
// refuses the attach; the frame goes through the connection and the segment
// made for it is gone.
class ServerApartProbe : public WindowProbe {
  protected:
    static void SetUpTestSuite() {
        // Without the right to make namespaces (not root) the suite skips.
        auto x = Xvfb::start(1280, 1024, {}, {}, {"unshare", "--ipc"});
        if (x.ok()) xvfb_ = std::move(x).value().release();
    }
};

TEST_F(ServerApartProbe, RefusedSegmentsLeaveTheFrameToTheConnection) {
    if (!xvfb_) GTEST_SKIP() << "no Xvfb in an IPC namespace of its own (unshare --ipc)";
    start({});
    if (HasFatalFailure()) return;
    expect_probe_scene_shown_and_reexposed();
    EXPECT_TRUE(segments_made_by(probe_->pid()).empty());
    // A frame of a new size goes the same way.
    resize_window(d(), win_, 500, 400);
    ASSERT_TRUE(probe_->wait_for_line("resize 500 400"));
    EXPECT_TRUE(eventually([&] { return screenshot(d(), win_).width == 500; }));
    EXPECT_TRUE(segments_made_by(probe_->pid()).empty());
}

// A desktop at twice the resolution (Xft.dpi 192, as GNOME and KDE set it):
// the window has two pixels a point, the application still works in points.
class HiDpiWindowProbe : public WindowProbe {
  protected:
    static constexpr int kScale = 2;
    static void SetUpTestSuite() { start_server(2400, 1800, "Xft.dpi:\t192\n"); }
};

TEST_F(HiDpiWindowProbe, WindowIsSizedAndPlacedInPointsTimesTheScale) {
    start({"--size", "400", "300", "--position", "100", "150", "--min", "200", "100"});
    if (HasFatalFailure()) return;
    EXPECT_EQ((std::vector<int>{geo_.width, geo_.height}), (std::vector<int>{800, 600}));
    EXPECT_EQ(geo_.x, 200);
    EXPECT_EQ(geo_.y, xvfb_->screen_height() - (150 + 300) * kScale);
    EXPECT_EQ(count_of(probe_->lines(), "resize 400 300"), 1u) << "the application sees points";
    auto hints = long_property(d(), win_, "WM_NORMAL_HINTS");
    ASSERT_TRUE(hints && hints->size() >= 7);
    EXPECT_EQ((std::vector<long>{(*hints)[5], (*hints)[6]}), (std::vector<long>{400, 200}));

    resize_window(d(), win_, 1000, 700);
    EXPECT_TRUE(probe_->wait_for_line("resize 500 350"));
}

TEST_F(HiDpiWindowProbe, InputArrivesInPoints) {
    start({"--size", "400", "300"});
    if (HasFatalFailure()) return;
    point_at(61, 80);
    ASSERT_TRUE(probe_->wait_for_line("mouse_moved 30.5 40"));
    size_t mark = probe_->mark();
    click(d(), 1);
    click(d(), 4);
    press_button(d(), 1);
    point_at(100, 120);
    release_button(d(), 1);
    settle();
    auto lines = starting_with(probe_->lines_since(mark), {"mouse_", "scroll", "drag_move"});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "mouse_down 30.5 40 left", "mouse_up 30.5 40",
                         "scroll 0 40 30.5 40",  // a wheel notch stays 40 points
                         "mouse_down 30.5 40 left", "drag_move 50 60 0 0", "mouse_up 50 60"}));
}

TEST_F(HiDpiWindowProbe, FrameIsDrawnAtTheScale) {
    start({});
    if (HasFatalFailure()) return;
    ASSERT_EQ((std::vector<int>{geo_.width, geo_.height}), (std::vector<int>{1600, 1200}));
    EXPECT_TRUE(shows(cairo_frame(1600, 1200, draw_probe_scene, kScale)))
        << differing_ << " pixels differ from the probe scene drawn off screen at scale 2";
}

// The text corner snaps to the screen's device pixels: half points here.
TEST_F(HiDpiWindowProbe, TextCornerSnapsToHalfPoints) {
    start({"--size", "100", "50", "--text-at", "10.3", "20.74"});
    if (HasFatalFailure()) return;
    auto text_at = [](quenta::Point p) {
        return cairo_frame(
            200, 100,
            [p](quenta::DrawContext& dc) {
                dc.fill_rect(dc.bounds(), quenta::Color(0.12f, 0.13f, 0.16f));
                dc.draw_text("Korvel", p, quenta::Font(quenta::FontFamily::System, 16),
                             quenta::Color(0.95f, 0.95f, 0.95f));
            },
            kScale);
    };
    const std::vector<uint8_t> half_points = text_at(quenta::Point{10.5f, 20.5f});
    ASSERT_GT(pixels_differing(half_points, text_at(quenta::Point{10, 21}), 0), 0u);
    EXPECT_TRUE(shows(half_points)) << "the text does not start at (10.5, 20.5)";
}

TEST_F(HiDpiWindowProbe, GlViewDrawsAtTheScaleAndQueuesInputInPoints) {
    start({"--use-metal", "--size", "400", "300"});
    if (HasFatalFailure()) return;
    ASSERT_EQ((std::vector<int>{geo_.width, geo_.height}), (std::vector<int>{800, 600}));
    EXPECT_EQ(starting_with(probe_->lines(), {"resize"}),
              std::vector<std::string>{"resize 400 300"});
    point_at(61, 81);
    click(d(), 1);
    EXPECT_TRUE(probe_->wait_for_line("event mouse_down 30.5 40.5"));

    auto gl = GlFrames::start(800, 600, kScale);
    ASSERT_TRUE(gl) << "no surfaceless EGL with OpenGL ES 3";
    EXPECT_TRUE(shows(gl->frame(draw_probe_scene), 2))
        << differing_ << " pixels differ from the probe scene drawn off screen at scale 2";
    close_window(d(), win_);
    EXPECT_EQ(probe_->wait_exit(), 0);
}

// What wins when the environment sets a scale too: the environment.
TEST_F(HiDpiWindowProbe, EnvironmentScaleWinsOverTheResource) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        int width;
    };
    const Case cases[] = {
        {"Xft.dpi alone", {}, 400},
        {"GDK_SCALE", {{"GDK_SCALE", "1"}}, 200},
        {"QT_SCALE_FACTOR", {{"QT_SCALE_FACTOR", "3"}}, 600},
        {"GDK_SCALE before QT_SCALE_FACTOR", {{"GDK_SCALE", "1"}, {"QT_SCALE_FACTOR", "3"}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({"--size", "200", "100"}, "Quenta probe", c.env);
        if (HasFatalFailure()) return;
        EXPECT_EQ(geo_.width, c.width);
        probe_.reset();
    }
}

}  // namespace
