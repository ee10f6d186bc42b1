// How an application describes its window: a value built by chained setters
// and handed, with the application object, to `Window::run`, which opens the
// window and never returns. The style and size-limit rules are pure functions
// of the description, so they can be checked without a display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "types/geometry.hpp"

namespace quenta {

class App;

struct WindowFields {
    std::string title = "Quenta UI";
    float width = 800.0f;  // content size in points
    float height = 600.0f;
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    // Origin of the content rectangle in screen coordinates with the origin
    // at the bottom left of the screen and y upwards; none means (100, 100).
    std::optional<Point> position;
    bool resizable = true;
    bool decorations = true;  // titled, closable, minimisable; false: borderless
    bool use_metal = false;   // the GPU path
    bool vsync = true;        // GPU path only
    bool frame_loop = false;  // 60 Hz ticks with queued events instead of direct callbacks
};

class Window {
  public:
    Window() = default;
    explicit Window(std::string title) { f_.title = std::move(title); }

    // Each setter consumes the description and returns it, so calls chain:
    // Window("Korvel").size(1000, 700).min_size(720, 480).
    Window size(float width, float height) && {
        f_.width = width;
        f_.height = height;
        return std::move(*this);
    }
    Window min_size(float width, float height) && {
        f_.min_size = Size{width, height};
        return std::move(*this);
    }
    Window max_size(float width, float height) && {
        f_.max_size = Size{width, height};
        return std::move(*this);
    }
    Window position(float x, float y) && {
        f_.position = Point{x, y};
        return std::move(*this);
    }
    Window resizable(bool flag) && {
        f_.resizable = flag;
        return std::move(*this);
    }
    Window decorations(bool flag) && {
        f_.decorations = flag;
        return std::move(*this);
    }
    Window use_metal(bool flag) && {
        f_.use_metal = flag;
        return std::move(*this);
    }
    Window vsync(bool flag) && {
        f_.vsync = flag;
        return std::move(*this);
    }
    Window frame_loop(bool flag) && {
        f_.frame_loop = flag;
        return std::move(*this);
    }

    const WindowFields& fields() const { return f_; }

    // Opens the window and runs the application until the window is closed;
    // the process then exits with status 0. Never returns.
    [[noreturn]] void run(std::unique_ptr<App> app) &&;

  private:
    WindowFields f_;
};

// Window style bits, in the layout of the platform the toolkit was first
// written for; the X11 layer turns them into window-manager hints.
enum StyleMask : std::uint64_t {
    kStyleBorderless = 0,
    kStyleTitled = 1,
    kStyleClosable = 2,
    kStyleMiniaturizable = 4,
    kStyleResizable = 8,
    kStyleFullSizeContentView = 0x8000,
};

std::uint64_t style_mask(const WindowFields& w);

// The limits applied to the window's size once it is shown.
struct SizeLimits {
    std::optional<Size> min;
    std::optional<Size> max;
    bool operator==(const SizeLimits&) const = default;
};

// Only a minimum or only a maximum is applied as it is; both present and
// equal fix the size; both present but different apply neither.
SizeLimits size_limits(const WindowFields& w);

// The content rectangle's origin in bottom-left screen coordinates.
Point content_origin(const WindowFields& w);

}  // namespace quenta
