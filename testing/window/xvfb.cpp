/*
 * Starts a private X server and child processes for window tests, and drives the server through
 * Xlib and XTest. Xvfb::start spawns the server, learns its display number from a pipe and opens
 * the test's connection. ChildProcess::spawn runs a program with its standard output on a pipe;
 * read_some splits that output into lines, and wait_for_line, read_for and wait_exit all call it
 * against a deadline built by the two time helpers. The free functions query windows, read
 * properties, inject input and capture pixels, and the input and window-changing ones end in XSync
 * so the server has acted before they return.
 */
#include "testing/window/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

// Passed unchanged to Xvfb, and copied with overrides for ChildProcess::spawn.
extern char** environ;

namespace korvel_testing {

using korvel_core::errno_error;
using korvel_core::errorf;
using korvel_core::Result;
using Ms = std::chrono::milliseconds;

namespace {

std::chrono::steady_clock::time_point deadline_after(Ms timeout) {
    return std::chrono::steady_clock::now() + timeout;
}

// Clamped at zero so poll never receives a negative timeout, which would make it wait without
// limit; callers test for exactly Ms(0) to see that the deadline has passed.
Ms left_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    return left < Ms(0) ? Ms(0) : left;
}

// Asks the process to end with SIGTERM, checks up to 200 times 10 ms apart (about two seconds),
// then sends SIGKILL and reaps with a blocking waitpid so no zombie is left. A non-positive pid,
// as left by a failed spawn, is ignored, since kill would otherwise signal a whole process group.
void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(Ms(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height, const std::string& resources,
                                          const std::vector<std::string>& server_args,
                                          const std::vector<std::string>& run_under) {
    // Both ends are close-on-exec; the dup2 onto descriptor 3 below clears that flag on the copy,
    // so only descriptor 3 reaches Xvfb.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Xvfb writes its display number to descriptor 3 once it accepts clients.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    // The server's standard input, output and error go to /dev/null, away from the test's own.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // With the defaults this gives "1280x1024x24".
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // run_under comes first, so when it is given argv[0] is the wrapper and Xvfb becomes one of
    // its arguments; -noreset keeps the server's state when its last client disconnects, and
    // -nolisten tcp keeps it to local connections.
    std::vector<std::string> words = run_under;
    words.insert(words.end(), {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten",
                               "tcp", "-noreset"});
    words.insert(words.end(), server_args.begin(), server_args.end());
    // The pointers point into words, which must stay alive until posix_spawnp has been called.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The object exists before the spawn so posix_spawnp can write the pid straight into pid_; on
    // every later error return the destructor stops the server.
    auto xvfb = std::unique_ptr<Xvfb>(new Xvfb());
    int rc = ::posix_spawnp(&xvfb->pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // posix_spawn reports failure as its return value rather than in errno, so rc is passed on;
    // pid_ is reset so the destructor signals nothing. The write end was just closed, so if Xvfb
    // dies without writing, read returns 0 and the loop below ends at once.
    if (rc != 0) {
        ::close(fds[0]);
        xvfb->pid_ = -1;
        return errno_error(std::string("start ") + argv[0], rc);
    }
    // Reads until a newline arrives, since the number may come in pieces; a poll time-out after 20
    // seconds, a poll error or end of file also ends it. For example "1\n" gives the name ":1".
    std::string number;
    auto deadline = deadline_after(Ms(20000));
    while (number.find('\n') == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
        // A signal interrupting poll retries with the time that is left instead of giving up.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[32];
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got <= 0) break;
        number.append(buf, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return errorf("Xvfb reported no display");
    xvfb->name_ = ":" + number.substr(0, number.find('\n'));
    xvfb->display_ = XOpenDisplay(xvfb->name_.c_str());
    if (!xvfb->display_) return errorf("cannot open %s", xvfb->name_.c_str());
    // Clients read the resource database from RESOURCE_MANAGER on the root window; XSync has the
    // property set before start returns and any client connects.
    if (!resources.empty()) {
        XChangeProperty(xvfb->display_, DefaultRootWindow(xvfb->display_), XA_RESOURCE_MANAGER,
                        XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources.data()),
                        static_cast<int>(resources.size()));
        XSync(xvfb->display_, False);
    }
    return xvfb;
}

// After kill_server both display_ and pid_ are already cleared, so this does nothing more.
Xvfb::~Xvfb() {
    if (display_) XCloseDisplay(display_);
    stop_process(pid_);
}

// Unlike the destructor, this sends SIGKILL without a SIGTERM first; pid_ = -1 keeps the
// destructor from signalling again.
void Xvfb::kill_server() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Reads the default screen's height through the connection opened in start.
int Xvfb::screen_height() const {
    return DisplayHeight(display_, DefaultScreen(display_));
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env, bool merge_stderr) {
    // Inherited entries whose name matches a key in env are dropped and every pair from env is
    // appended, so env wins. For example, env {DISPLAY, ":3"} replaces an inherited DISPLAY=:0
    // with DISPLAY=:3.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& [k, v] : env) replaced |= entry.rfind(k + "=", 0) == 0;
        if (!replaced) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // argv[0] is the program path itself; posix_spawn, unlike posix_spawnp, uses the path as given
    // without searching PATH.
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int fds[2];
    // Only the write end goes to the child, as standard output and also as standard error when
    // merge_stderr is set; otherwise standard error stays the test's own.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    int rc = ::posix_spawn(&child->pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // As in Xvfb::start, rc carries the error and pid_ is reset so the destructor signals nothing.
    if (rc != 0) {
        ::close(fds[0]);
        child->pid_ = -1;
        return errno_error("start " + program, rc);
    }
    // The read end belongs to out_fd_ from here on; read_some closes it at end of file and sets it
    // to -1.
    child->out_fd_ = fds[0];
    return child;
}

// A child that wait_exit has reaped, or has already stopped after a time-out, has status_ set and
// is not signalled again.
ChildProcess::~ChildProcess() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (!status_) stop_process(pid_);
}

// A single read of up to 4096 bytes per call; complete lines move into lines_, and a trailing
// piece without a newline waits in partial_ for the next read. For example reading "a\nb" adds
// line "a" and keeps "b".
bool ChildProcess::read_some(Ms timeout) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return false;
    char buf[4096];
    ssize_t got = ::read(out_fd_, buf, sizeof buf);
    // Zero bytes means end of file; closing the descriptor makes every later call return false at
    // once.
    if (got <= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
        return false;
    }
    partial_.append(buf, static_cast<size_t>(got));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
    }
    return true;
}

// seen carries over between reads, so each line is compared only once; from skips lines taken
// before an earlier mark(). Returns false once the deadline passes or the pipe has ended without a
// match.
bool ChildProcess::wait_for_line(const std::string& line, Ms timeout, size_t from) {
    auto deadline = deadline_after(timeout);
    size_t seen = from;
    for (;;) {
        for (; seen < lines_.size(); ++seen) {
            if (lines_[seen] == line) return true;
        }
        Ms left = left_until(deadline);
        if (left == Ms(0) || out_fd_ < 0) return false;
        // Waits no longer than the time left, so the loop stops close to the deadline.
        read_some(left);
    }
}

void ChildProcess::read_for(Ms period) {
    auto deadline = deadline_after(period);
    // Also stops early once the pipe reaches end of file.
    for (Ms left; (left = left_until(deadline)) > Ms(0) && out_fd_ >= 0;) read_some(left);
}

// mark is clamped to the current size, so a mark beyond it gives an empty result.
std::vector<std::string> ChildProcess::lines_since(std::size_t mark) const {
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines_.size())),
            lines_.end()};
}

std::optional<int> ChildProcess::wait_exit(Ms timeout) {
    // Later calls return the stored status without waiting again.
    if (status_) return *status_;
    auto deadline = deadline_after(timeout);
    int status = 0;
    for (;;) {
        // Keep the pipe drained so a chatty child cannot block on it.
        read_some(Ms(5));
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        // On time-out the child is stopped and status_ is set to -1, so the destructor leaves it
        // alone; signal_ stays 0.
        if (left_until(deadline) == Ms(0)) {
            stop_process(pid_);
            status_ = -1;
            return std::nullopt;
        }
        // With the pipe closed, read_some returns at once, so this sleep keeps the loop from
        // spinning.
        if (out_fd_ < 0) std::this_thread::sleep_for(Ms(5));
    }
    // Drains what the child wrote before it exited, so lines() holds all of its output once
    // wait_exit returns.
    while (read_some(Ms(0))) {
    }
    // A child killed by a signal gets status_ -1 but returns nullopt, and signal_ records which
    // signal.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    if (!WIFEXITED(status)) return std::nullopt;
    return *status_;
}

// The predicate is checked before the deadline is, so it runs at least once even with a zero
// timeout.
bool eventually(const std::function<bool()>& pred, Ms timeout) {
    auto deadline = deadline_after(timeout);
    for (;;) {
        if (pred()) return true;
        if (left_until(deadline) == Ms(0)) return false;
        std::this_thread::sleep_for(Ms(5));
    }
}

// Only the root's direct children are searched, and the first match wins; a window whose
// _NET_WM_NAME is missing or not in 8-bit format yields nullopt and never matches.
XWindow find_window(Display* d, const std::string& title) {
    ::Window root_return, parent;
    ::Window* children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        if (string_property(d, children[i], "_NET_WM_NAME") == title) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// XTranslateCoordinates maps the window's own (0,0) into root coordinates, which gives the content
// origin; width and height come from the window's attributes.
Geometry window_geometry(Display* d, XWindow w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    Geometry g;
    ::Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    return g;
}

bool is_viewable(Display* d, XWindow w) {
    XWindowAttributes a{};
    // False both when the window is not viewable and when its attributes cannot be read.
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

bool has_focus(Display* d, XWindow w) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == w;
}

void resize_window(Display* d, XWindow w, int width, int height) {
    XResizeWindow(d, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(d, False);
}

// Mapping a raised window over the area and then removing it makes the server expose what was
// underneath, so a test can check that a window repaints. The first XSync has the map processed
// before the unmap is sent.
void flash_cover(Display* d, int x, int y, int width, int height) {
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0x00FF00;
    ::Window cover = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel, &attrs);
    XMapRaised(d, cover);
    XSync(d, False);
    XUnmapWindow(d, cover);
    XDestroyWindow(d, cover);
    XSync(d, False);
}

namespace {

// Reads the whole property when it has the wanted item format (8, 16 or 32
// bits) and hands its items to `take`; false when it is missing or differs.
template <class Take>
bool read_property(Display* d, XWindow w, const char* name, int wanted_format, Take take) {
    Atom type;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Requests up to 1 << 24 32-bit units from offset 0, so a property comes back whole and
    // `after` is not checked. A missing property still returns Success but with type None, which
    // is why type is tested too; data is freed whether or not the format matched.
    Atom prop = XInternAtom(d, name, False);
    bool ok = XGetWindowProperty(d, w, prop, 0, 1 << 24, False, AnyPropertyType, &type, &format,
                                 &count, &after, &data) == Success &&
              type != None && format == wanted_format;
    if (ok) take(data, count);
    if (data) XFree(data);
    return ok;
}

}  // namespace

std::optional<std::vector<long>> long_property(Display* d, XWindow w, const char* name) {
    std::vector<long> out;
    // 32-bit items come back as longs, whatever the size of a long.
    if (!read_property(d, w, name, 32, [&](const unsigned char* data, unsigned long count) {
            const long* items = reinterpret_cast<const long*>(data);
            out.assign(items, items + count);
        })) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> string_property(Display* d, XWindow w, const char* name) {
    std::string out;
    // Copies exactly count bytes, so the string needs no terminator and keeps any embedded NULs.
    if (!read_property(d, w, name, 8, [&](const unsigned char* data, unsigned long count) {
            out.assign(reinterpret_cast<const char*>(data), count);
        })) {
        return std::nullopt;
    }
    return out;
}

void move_pointer(Display* d, int x, int y) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XSync(d, False);
}

void press_button(Display* d, unsigned button) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XSync(d, False);
}

void release_button(Display* d, unsigned button) {
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
}

// Press and release follow each other with no pause; each helper syncs before returning.
void click(Display* d, unsigned button) {
    press_button(d, button);
    release_button(d, button);
}

// Modifiers go down in the given order and come up in reverse. For example, {Control_L, Shift_L}
// gives Control down, Shift down, key down, key up, Shift up, Control up; one XSync at the end
// sends them all.
void press_key(Display* d, unsigned long keysym, const std::vector<unsigned long>& modifiers) {
    for (auto m : modifiers) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), True, CurrentTime);
    KeyCode code = XKeysymToKeycode(d, keysym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
    }
    XSync(d, False);
}

void hold_key(Display* d, unsigned long keysym) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), True, CurrentTime);
    XSync(d, False);
}

void release_key(Display* d, unsigned long keysym) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), False, CurrentTime);
    XSync(d, False);
}

// A ClientMessage of type WM_PROTOCOLS carrying WM_DELETE_WINDOW in data.l[0] is the standard
// ICCCM close request. With an empty event mask, XSendEvent delivers it to the client that created
// the window.
void close_window(Display* d, XWindow w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
}

// _NET_SUPPORTED on the root tells clients that a window manager handles _NET_WM_MOVERESIZE.
// SubstructureRedirectMask makes messages that clients send to the root with that mask arrive on
// this connection; the server lets only one client select it at a time.
FakeWindowManager::FakeWindowManager(Display* d) : d_(d) {
    ::Window root = DefaultRootWindow(d_);
    Atom supported = XInternAtom(d_, "_NET_WM_MOVERESIZE", False);
    XChangeProperty(d_, root, XInternAtom(d_, "_NET_SUPPORTED", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&supported), 1);
    XSelectInput(d_, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(d_, False);
}

// Drops the selection and the announcement so later tests see no window manager.
FakeWindowManager::~FakeWindowManager() {
    ::Window root = DefaultRootWindow(d_);
    XSelectInput(d_, root, NoEventMask);
    XDeleteProperty(d_, root, XInternAtom(d_, "_NET_SUPPORTED", False));
    XSync(d_, False);
}

// Events that are not move-resize messages are discarded, not kept for later calls; the five data
// longs map in order to x_root, y_root, direction, button and source.
std::optional<FakeWindowManager::MoveResize> FakeWindowManager::wait_move_resize(Ms timeout) {
    Atom move_resize = XInternAtom(d_, "_NET_WM_MOVERESIZE", False);
    auto deadline = deadline_after(timeout);
    for (;;) {
        while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type != ClientMessage || e.xclient.message_type != move_resize) continue;
            return MoveResize{e.xclient.window,    e.xclient.data.l[0], e.xclient.data.l[1],
                              e.xclient.data.l[2], e.xclient.data.l[3], e.xclient.data.l[4]};
        }
        if (left_until(deadline) == Ms(0)) return std::nullopt;
        // Waits for new data on the connection's socket for at most 50 ms, or less if the deadline
        // is nearer, then goes back to XPending.
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min(left_until(deadline), Ms(50)).count()));
    }
}

// Scans key codes from the highest down for one whose keysym columns are all NoSymbol. map holds
// per_code keysyms for each code, so code c's row starts at (c - min_code) * per_code.
unsigned bind_spare_key(Display* d, unsigned long keysym) {
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(d, static_cast<::KeyCode>(min_code), max_code - min_code + 1,
                                      &per_code);
    unsigned found = 0;
    for (int code = max_code; code >= min_code && !found; --code) {
        const KeySym* syms = map + (code - min_code) * per_code;
        if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
            found = static_cast<unsigned>(code);
        }
    }
    XFree(map);
    if (!found) return 0;
    // Two identical columns bind the keysym both without and with Shift, so the key types the same
    // symbol either way.
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(d, static_cast<int>(found), 2, syms, 1);
    XSync(d, False);
    return found;
}

void press_key_code(Display* d, unsigned keycode) {
    XTestFakeKeyEvent(d, keycode, True, CurrentTime);
    XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    XSync(d, False);
}

// Reads the window's contents in ZPixmap form and keeps the low 24 bits of each pixel, which on
// the 24-bit screen from Xvfb::start are its RGB value. If XGetImage fails, the result has zero
// size and no pixels.
Pixels screenshot(Display* d, XWindow w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    Pixels p;
    XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return p;
    p.width = a.width;
    p.height = a.height;
    p.rgb.resize(static_cast<size_t>(a.width) * static_cast<size_t>(a.height));
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            p.rgb[static_cast<size_t>(y * a.width + x)] =
                static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF;
        }
    }
    XDestroyImage(img);
    return p;
}

}  // namespace korvel_testing
