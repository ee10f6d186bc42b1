// Start-up and the event loop of the toolkit's two paths: the window and its
// view (the custom view with the main menu and the icon, or the GL view),
// one repeating timer, then the run loop until the window is closed, after
// which the process exits 0. A signal handler's request to end, or the loss
// of the display, ends the process from whichever loop runs, after
// `App::terminating`: by that signal, or with status 1 (end_request.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/app.hpp"
#include "window/window.hpp"

namespace quenta {

// The default path, or the GPU path when `use_metal` is set. Never returns.
[[noreturn]] void run_app(const WindowFields& window, std::unique_ptr<App> app);
// The custom view drawing through the Cairo renderer, with the main menu and
// the icon.
[[noreturn]] void run_cg_app(const WindowFields& window, std::unique_ptr<App> app);
// The GL view on an EGL surface of the window, ticking every 1/240 s with
// vsync and as often as the loop allows without; queued input only. Stops
// the process when no ES 3 context or no programs can be made.
[[noreturn]] void run_metal_app(const WindowFields& window, std::unique_ptr<App> app);

// Waits in a nested run loop until `done` answers true (asked after every
// event and timer) or the window is closed. Meanwhile timers fire and
// Expose events re-copy the last frame, while input and paints reaching the
// view's guarded handlers are dropped. Input the X server took before `done`
// held is dropped too, even when it had not been read yet: a click made
// while a dialog was up never reaches the application after it. For modal
// waits from inside an application callback; outside a running event loop
// it returns at once.
void run_nested_until(const std::function<bool()>& done);

// The X window id of the application's window, for dialogs of other
// programs that attach to it (`zenity --modal --attach=<id>`); none before
// the event loop has made the window. Main thread only.
std::optional<std::uint64_t> main_window_id();

}  // namespace quenta
