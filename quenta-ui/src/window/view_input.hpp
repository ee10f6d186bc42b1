// What a platform window hands the view that fills it: its paints and its
// input, in view points (origin top left, y down). The custom view and the
// GL view both take this; the window does not know which one it holds.
#pragma once

#include <cstdint>
#include <string>

#include "types/geometry.hpp"

namespace quenta {

// One key press or release as the platform reports it: the positional (Mac)
// key code, the modifier flags in the Mac layout, and the characters the key
// typed (none for a release).
struct KeyInput {
    std::uint16_t mac_key_code = 0;
    std::uint64_t modifier_flags = 0;
    std::string characters;
};

class ViewInput {
  public:
    virtual ~ViewInput() = default;
    // A paint into the window's retained frame; true when the view drew a
    // new frame. Views that present their frames themselves are never asked.
    virtual bool draw_rect() { return false; }
    // The delayed repaint that a paint asked the window for.
    virtual void anim_tick() {}
    virtual void mouse_down(Point p) = 0;  // left button
    virtual void right_mouse_down(Point p) = 0;
    virtual void mouse_dragged(Point p) = 0;  // left button held
    virtual void mouse_up(Point p) = 0;       // left button
    virtual void mouse_moved(Point p) = 0;
    virtual void scroll_wheel(float dx, float dy, Point p) = 0;
    virtual void key_down(const KeyInput& press) = 0;
    virtual void key_up(const KeyInput& release) { (void)release; }
    // The window manager asks to close the window; true lets it close.
    virtual bool close_requested() { return true; }
};

}  // namespace quenta
