/*
 * Checks the defaults App gives the operations a subclass may leave alone, using MinimalApp, which
 * overrides only the operations every application must supply, each as a no-op. The second test
 * shows that the default mouse_moved_needs_redraw passes the position on to mouse_moved and
 * answers true.
 */
#include "core/app.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "types/geometry.hpp"

namespace quenta {
namespace {

// An application that supplies only what every application must.
class MinimalApp : public App {
  public:
    void init() override {}
    void draw(DrawContext&) override {}
    void resize(float, float) override {}
    void key_down(KeyCode, Modifiers) override {}
    bool wants_cursor_blink() override { return false; }
    void mouse_down(float, float, MouseButton, Modifiers) override {}
    void scroll(float, float, float, float) override {}
};

// Records every position it is told of, so the test can see what the default redraw query
// forwarded.
class MoveWatchingApp : public MinimalApp {
  public:
    void mouse_moved(float x, float y) override { moves.push_back({x, y}); }
    std::vector<Point> moves;
};

// update, menu_action and text_input have no result to check; calling them through the defaults
// shows they can be left unimplemented.
TEST(AppTest, DefaultsOfTheOptionalOperations) {
    MinimalApp app;
    App& a = app;
    EXPECT_TRUE(a.mouse_moved_needs_redraw(3, 4)) << "every move repaints by default";
    EXPECT_EQ(a.target_fps(), 0u);
    EXPECT_FALSE(a.is_window_drag_point(1, 1));
    EXPECT_FALSE(a.wants_redraw());
    UpdateContext ctx;
    a.update(ctx);
    a.menu_action("quit");
    a.text_input("x");
}

TEST(AppTest, DefaultRedrawQueryReportsTheMove) {
    MoveWatchingApp app;
    App& a = app;
    EXPECT_TRUE(a.mouse_moved_needs_redraw(12.5f, -3));
    ASSERT_EQ(app.moves.size(), 1u);
    EXPECT_EQ(app.moves[0], (Point{12.5f, -3}));
}

}  // namespace
}  // namespace quenta
