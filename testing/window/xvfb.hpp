// A private X server for window tests: Xvfb on a display number it picks
// itself (-displayfd), so tests never depend on DISPLAY and can run side by
// side. Also the input and inspection helpers the tests drive it with: XTest
// injection, window look-up by title, properties and screenshots.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"

// Xlib's own header defines macros (Status, Bool) that clash with the
// core's names, so only its two types are named here.
typedef struct _XDisplay Display;
using XWindow = unsigned long;

namespace korvel_testing {

class Xvfb {
  public:
    // Starts Xvfb with one screen of the given size and 24-bit depth, and
    // opens a connection of the test's own to it. Non-empty `resources`
    // become the server's resource database (RESOURCE_MANAGER, as xrdb
    // leaves it), which clients read when they connect. `server_args` go
    // after Xvfb's own; a non-empty `run_under` is a command that runs Xvfb
    // (its arguments before Xvfb's, e.g. `unshare --ipc`).
    static korvel_core::Result<std::unique_ptr<Xvfb>> start(
        int width = 1280, int height = 1024, const std::string& resources = {},
        const std::vector<std::string>& server_args = {},
        const std::vector<std::string>& run_under = {});
    ~Xvfb();

    const std::string& display_name() const { return name_; }
    Display* display() const { return display_; }
    int screen_height() const;
    // Ends the server at once, as a crash or a dropped session would, after
    // closing the test's own connection; display() is null from then on.
    void kill_server();

  private:
    Xvfb() = default;
    pid_t pid_ = -1;
    std::string name_;
    Display* display_ = nullptr;
};

// A child process with the given extra environment, its standard output read
// line by line through a pipe; standard error is passed through, or read
// along with the output when `merge_stderr` is set.
class ChildProcess {
  public:
    static korvel_core::Result<std::unique_ptr<ChildProcess>> spawn(
        const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& env, bool merge_stderr = false);
    ~ChildProcess();

    // Reads output until a line equal to `line` is there, among the lines
    // from index `from` on, or `timeout` passes.
    bool wait_for_line(const std::string& line,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::size_t from = 0);
    // Reads whatever output arrives within `period`.
    void read_for(std::chrono::milliseconds period);
    // Every line read so far, and a mark to read only the later ones.
    const std::vector<std::string>& lines() const { return lines_; }
    std::vector<std::string> lines_since(std::size_t mark) const;
    std::size_t mark() const { return lines_.size(); }
    pid_t pid() const { return pid_; }

    // Waits for the child to end; its exit status, or none when it was
    // killed by a signal or did not end in time (it is then killed).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // After wait_exit: the signal the child died of; 0 when it exited, or
    // when it was killed for not ending in time.
    int end_signal() const { return signal_; }

  private:
    ChildProcess() = default;
    // One read of what is available within `timeout`; false at end of file
    // or time-out.
    bool read_some(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
    int signal_ = 0;
};

// Waits until `pred` holds, re-checking every few milliseconds; false when
// `timeout` passes first.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The top-level window whose _NET_WM_NAME is `title` (UTF-8), or 0.
XWindow find_window(Display* d, const std::string& title);
// The window's content origin on the root window, and its size.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};
Geometry window_geometry(Display* d, XWindow w);

bool is_viewable(Display* d, XWindow w);
bool has_focus(Display* d, XWindow w);
void resize_window(Display* d, XWindow w, int width, int height);
// Maps a plain window over the given root rectangle and takes it away again,
// which exposes whatever it covered.
void flash_cover(Display* d, int x, int y, int width, int height);

// Properties as the server stores them: 32-bit items come back as longs.
std::optional<std::vector<long>> long_property(Display* d, XWindow w, const char* name);
std::optional<std::string> string_property(Display* d, XWindow w, const char* name);

// XTest injection. Positions are root coordinates; every call flushes.
void move_pointer(Display* d, int x, int y);
void press_button(Display* d, unsigned button);
void release_button(Display* d, unsigned button);
void click(Display* d, unsigned button);
// Presses and releases the key that carries `keysym`, holding the modifier
// keys (given as keysyms, e.g. XK_Control_L) around it.
void press_key(Display* d, unsigned long keysym, const std::vector<unsigned long>& modifiers = {});
// Holds the key that carries `keysym` down until release_key; meanwhile the
// server repeats it as a held key.
void hold_key(Display* d, unsigned long keysym);
void release_key(Display* d, unsigned long keysym);
// Sends WM_DELETE_WINDOW the way a window manager does when the user closes
// the window.
void close_window(Display* d, XWindow w);

// Stands in for a window manager that moves windows itself: announces
// _NET_WM_MOVERESIZE in _NET_SUPPORTED and takes the requests sent to the
// root window. Only for windows mapped before it starts; it maps nothing.
class FakeWindowManager {
  public:
    explicit FakeWindowManager(Display* d);
    ~FakeWindowManager();

    struct MoveResize {
        XWindow window = 0;
        long x_root = 0, y_root = 0, direction = 0, button = 0, source = 0;
    };
    // The next _NET_WM_MOVERESIZE request, or none within `timeout`.
    std::optional<MoveResize> wait_move_resize(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    Display* d_;
};

// Gives an unused key code the keysym, so XTest can type a character the
// keyboard map lacks; returns the key code, or 0 when none is free.
unsigned bind_spare_key(Display* d, unsigned long keysym);
void press_key_code(Display* d, unsigned keycode);

// The window's pixels as 0x00RRGGBB, row by row.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgb;
    std::uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y * width + x)]; }
};
Pixels screenshot(Display* d, XWindow w);

}  // namespace korvel_testing
