// The window on X11: one top-level window whose content the custom view
// paints. Paints go into a retained Cairo image that is then copied to the
// window; an Expose only copies that image again and never asks the
// application to draw. Input is translated into the view's handlers: X
// buttons and wheel clicks, positional key codes from XKB key names, text
// through the input method, and the main menu's key equivalents matched
// before the view sees a key.
//
// What it does:
// - title (WM_NAME and _NET_WM_NAME, UTF-8), icon (_NET_WM_ICON), size limits
//   in WM_NORMAL_HINTS, the window manager's own decorations, and the
//   position counted from the bottom left of the screen, as the window
//   description gives it, the whole window made to fit the screen
//   (window/placement.hpp);
// - the input focus when first mapped, also with no window manager;
// - the desktop's scale (desktop_scale.hpp): whole device pixels per point,
//   sizes and input in points;
// - left button (down, drag, up), right button down, pointer motion, wheel
//   in both axes, keys by XKB key name (a held key repeats as key-downs with
//   one key-up), text through XIM;
// - window drag with _NET_WM_MOVERESIZE, else a pointer grab of our own;
// - the close button (WM_DELETE_WINDOW) ends the run loop.
// What it does not do:
// - no global menu bar: the menu is data, only its key equivalents work;
// - one scale, read at start, for every screen: no change while running,
//   no fractional scale (1.5 draws at 2);
// - no middle button, no cursor shapes, no clipboard, no drag and drop, and
//   no pre-edit text while an input method composes.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cairo/graphics_context.hpp"
#include "platform/gl/gl_view.hpp"
#include "platform/posix/run_loop.hpp"
#include "render/renderer_factory.hpp"
#include "window/placement.hpp"
#include "window/view.hpp"
#include "window/view_input.hpp"
#include "window/window.hpp"

namespace quenta {

class MenuBar;

// Scroll distance of one wheel click, in points. Wheel-up is positive, as
// the views report it everywhere.
inline constexpr float kWheelNotchPoints = 40.0f;

class X11Window final : public ViewHost, public GameViewHost, public RunLoopSource {
  public:
    // Opens no display of its own: `display` stays the caller's. The window
    // is created but not shown. Its view paints through the renderers that
    // `renderers` makes into a retained frame; without a factory the view
    // presents its frames itself (the GL view) and the window never paints.
    // The window has `backing_scale` device pixels per point (1 or more, see
    // desktop_scale.hpp): `fields` and every size and position the view and
    // the application see are in points, the X window and the frame in
    // pixels.
    X11Window(Display* display, RunLoop& loop, const WindowFields& fields, int backing_scale,
              std::unique_ptr<RendererFactory> renderers);
    ~X11Window() override;
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;

    void set_view(ViewInput* view) { view_ = view; }
    void set_menu(MenuBar* menu) { menu_ = menu; }
    // Publishes the icon (width, height, then 0xAARRGGBB pixels).
    void set_icon(const std::vector<unsigned long>& net_wm_icon);
    // Maps and raises the window; it takes the input focus once it is
    // mapped.
    void show();
    void apply_size_limits(const SizeLimits& limits);
    // The X window id, for other programs' windows that attach to this one
    // (modal dialogs).
    ::Window window_id() const { return window_; }
    // The window's visual, which an EGL config must share to draw into it.
    VisualID visual_id() const { return XVisualIDFromVisual(visual_); }

    // ViewHost
    Size view_size() override;
    void set_needs_display() override { needs_display_ = true; }
    void schedule_anim_tick(double seconds) override;
    void perform_window_drag() override;
    std::unique_ptr<DrawContext> create_renderer(Rect bounds) override;
    void reuse_renderer(DrawContext& renderer, Rect bounds) override;
    MonoClock::time_point now() override { return loop_.now(); }

    // GameViewHost
    double backing_scale() override { return scale_; }

    // RunLoopSource
    int fd() const override { return ConnectionNumber(display_); }
    bool pending() override { return XPending(display_) > 0; }
    void dispatch() override;
    void sync() override { XSync(display_, False); }
    bool before_wait() override;

  private:
    // The whole root window: one screen, or every monitor together.
    PixelSize screen_size() const;
    // A position in the window, from X's pixels to the view's points.
    Point to_points(int x, int y) const;
    // A length in points as whole pixels, at least one.
    int to_pixels(float points) const;
    void handle(XEvent& e);
    void handle_key(XKeyEvent& e);
    void handle_key_release(XKeyEvent& e);
    void handle_button_press(const XButtonEvent& e);
    void handle_motion(XMotionEvent e);
    void copy_to_window(int x, int y, int width, int height);
    void display_pass();
    void set_normal_hints();
    void set_motif_hints(std::uint64_t style);
    std::uint64_t modifier_flags(unsigned state) const;
    void find_modifier_bits();
    void open_input_method();
    std::string typed_characters(XKeyEvent& e, unsigned long* keysym);
    std::uint16_t mac_key_code(unsigned keycode) const;
    bool window_manager_supports(const char* atom_name);
    void own_move_loop(int root_x, int root_y);

    Display* display_;
    RunLoop& loop_;
    int screen_;
    Visual* visual_ = nullptr;
    Colormap colormap_ = 0;
    GC gc_ = nullptr;
    ::Window window_ = 0;
    ViewInput* view_ = nullptr;
    MenuBar* menu_ = nullptr;
    XSizeHints hints_{};
    bool resizable_ = true;
    int scale_ = 1;  // device pixels per point

    int width_ = 0, height_ = 0;  // current content size in pixels, from ConfigureNotify
    bool needs_display_ = true;   // a new window is painted before it is first waited on
    bool mapped_once_ = false;
    bool focused_ = false;
    bool left_down_ = false;  // the left button went down in the view and is still held

    // The retained image: the last painted frame, in Cairo's ARGB32 layout,
    // which is also a 24-bit TrueColor X image. The renderer draws into it
    // through the thread's current graphics context during a paint.
    CairoSurface back_buffer_;
    std::unique_ptr<RendererFactory> renderers_;

    // The press that a window drag starts from.
    int press_root_x_ = 0, press_root_y_ = 0;
    bool moving_ = false;
    int move_start_root_x_ = 0, move_start_root_y_ = 0;
    int move_start_win_x_ = 0, move_start_win_y_ = 0;

    unsigned alt_mask_ = Mod1Mask;
    unsigned super_mask_ = Mod4Mask;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
    XkbDescPtr xkb_ = nullptr;

    Atom wm_protocols_, wm_delete_window_;
};

}  // namespace quenta
