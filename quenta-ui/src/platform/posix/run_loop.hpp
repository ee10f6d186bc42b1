// The toolkit's run loop: one thread, ppoll over the window system's socket
// and the descriptors watched besides it, monotonic timers, and a display pass before every wait.
// It is re-entrant: a callback may wait in `run_nested_until` (a modal dialog, a window move) while
// timers keep firing and events keep being dispatched underneath.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quenta {

using MonoClock = std::chrono::steady_clock;

// The toolkit gives its intervals in seconds; timers take clock ticks.
inline MonoClock::duration seconds_to_ticks(double seconds) {
    return std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(seconds));
}

// Timers ordered by deadline. Time is passed in, so the schedule can be
// checked without waiting. Repeating timers never catch up: ticks missed
// while the thread was busy are skipped, not fired in a burst. A repeating
// timer of interval zero fires once in every pass of the loop.
class TimerQueue {
  public:
    using TimerId = std::uint64_t;
    using Callback = std::function<void()>;

    TimerId add_repeating(MonoClock::time_point now, MonoClock::duration interval, Callback cb);
    TimerId add_once(MonoClock::time_point now, MonoClock::duration delay, Callback cb);
    void cancel(TimerId id);

    std::optional<MonoClock::time_point> next_deadline() const;

    // Fires every timer due at `now`, each at most once. A timer is
    // rescheduled (or, when one-shot, removed) before its callback runs, so a
    // callback that waits in a nested loop sees a consistent queue. Returns
    // how many fired.
    int fire_due(MonoClock::time_point now);

    bool empty() const { return timers_.empty(); }

  private:
    struct Timer {
        MonoClock::time_point deadline;
        MonoClock::duration interval{};
        bool repeating = false;
        std::shared_ptr<Callback> callback;
    };
    TimerId next_id_ = 1;
    std::map<TimerId, Timer> timers_;
};

// Something the loop waits on: a descriptor plus a way to drain it. `pending`
// reports input already read into a client-side buffer (Xlib's queue), which
// ppoll cannot see.
class RunLoopSource {
  public:
    virtual ~RunLoopSource() = default;
    virtual int fd() const = 0;
    virtual bool pending() = 0;
    virtual void dispatch() = 0;
    // Brings everything the other end sent until now into the client-side
    // buffer, so `pending` sees it (for X, a round trip with the server).
    virtual void sync() {}
    // Runs after all input and due timers were handled, before the loop
    // blocks: where the display pass and the output flush go. True asks for
    // another pass instead of blocking.
    virtual bool before_wait() { return false; }
};

class RunLoop {
  public:
    explicit RunLoop(RunLoopSource* source = nullptr) : source_(source) {}
    void set_source(RunLoopSource* source) { source_ = source; }

    TimerQueue& timers() { return timers_; }
    MonoClock::time_point now() const { return MonoClock::now(); }

    // Runs until `stop`. Returns at once when already stopped.
    void run();
    // Runs from inside a callback until `done` answers true (checked after
    // each iteration) or the loop is stopped; the caller's stack is kept.
    void run_nested_until(const std::function<bool()>& done);
    // As `run_nested_until`, then, still nested, dispatches everything the
    // source's other end sent before `done` held: input given during a modal
    // wait belongs to the wait even when the loop had not read it yet (busy,
    // or woken by a timer just before `done` turned true).
    void run_modal_until(const std::function<bool()>& done);
    // Calls `readable` from whichever loop runs, nested or not, whenever `fd`
    // has input, hang-up or error; before the source's input of the same
    // pass. Watched in every pass, also in one that does not block, so a
    // loop kept busy by its source still hears it. The callback reads what
    // it was woken for, or ends the process: otherwise it is called again
    // at once.
    void watch(int fd, std::function<void()> readable);
    // Ends `run` and every nested loop; for good, since the process exits
    // once the outermost loop returns.
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }
    int depth() const { return depth_; }

  private:
    void iterate();

    struct Watch {
        int fd;
        std::function<void()> readable;
    };

    RunLoopSource* source_;
    std::vector<Watch> watches_;
    TimerQueue timers_;
    bool stopped_ = false;
    int depth_ = 0;
};

}  // namespace quenta
