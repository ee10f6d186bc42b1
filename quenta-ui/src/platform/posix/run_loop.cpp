/*
 * Implements the timer queue and the re-entrant run loop. Each pass drains input already buffered
 * by the source, fires due timers, and gives the source its before-wait step. It then ppolls the
 * watched descriptors plus the source's descriptor, blocking until the next timer deadline only
 * when nothing is left to do. Nested and modal loops run the same pass and share the queue, the
 * watches and the stop flag with the outer loop, so one stop ends them all.
 */
#include "platform/posix/run_loop.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace quenta {

TimerQueue::TimerId TimerQueue::add_repeating(MonoClock::time_point now,
                                              MonoClock::duration interval, Callback cb) {
    // Ids start at 1 and only grow, so a later timer never reuses a cancelled id.
    TimerId id = next_id_++;
    // Shared, so the copy fire_due collects still runs even if an earlier callback of the same
    // pass cancels this timer.
    timers_[id] = Timer{now + interval, interval, true, std::make_shared<Callback>(std::move(cb))};
    return id;
}

TimerQueue::TimerId TimerQueue::add_once(MonoClock::time_point now, MonoClock::duration delay,
                                         Callback cb) {
    TimerId id = next_id_++;
    timers_[id] = Timer{now + delay, MonoClock::duration::zero(), false,
                        std::make_shared<Callback>(std::move(cb))};
    return id;
}

void TimerQueue::cancel(TimerId id) {
    timers_.erase(id);
}

// A linear scan, since the map is ordered by id, not deadline; an empty queue gives none, and the
// loop then waits with no timeout.
std::optional<MonoClock::time_point> TimerQueue::next_deadline() const {
    std::optional<MonoClock::time_point> best;
    for (const auto& [id, t] : timers_) {
        if (!best || t.deadline < *best) best = t.deadline;
    }
    return best;
}

int TimerQueue::fire_due(MonoClock::time_point now) {
    // Collected first: callbacks may add or cancel timers, or fire the queue
    // again from a nested loop.
    std::vector<std::pair<MonoClock::time_point, std::shared_ptr<Callback>>> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
        Timer& t = it->second;
        if (t.deadline > now) {
            ++it;
            continue;
        }
        due.emplace_back(t.deadline, t.callback);
        if (!t.repeating) {
            it = timers_.erase(it);
            continue;
        }
        if (t.interval <= MonoClock::duration::zero()) {
            // Due again in the very next pass.
            t.deadline = now;
        } else {
            // Example: deadline 100 ms, interval 30 ms, now 170 ms gives missed = 2, so the
            // deadline becomes 190 ms, the first tick after now; 130 and 160 are skipped.
            auto missed = (now - t.deadline) / t.interval;
            t.deadline += t.interval * (missed + 1);
        }
        ++it;
    }
    // Earliest deadline first; ties keep the map's id order.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [deadline, cb] : due) (*cb)();
    return static_cast<int>(due.size());
}

void RunLoop::run() {
    ++depth_;
    while (!stopped_) iterate();
    --depth_;
}

void RunLoop::run_nested_until(const std::function<bool()>& done) {
    ++depth_;
    while (!stopped_ && !done()) iterate();
    --depth_;
}

void RunLoop::run_modal_until(const std::function<bool()>& done) {
    ++depth_;
    while (!stopped_ && !done()) iterate();
    if (!stopped_ && source_) {
        // Fetches what the server sent before `done` held, so it is dispatched here, still nested.
        source_->sync();
        while (!stopped_ && source_->pending()) source_->dispatch();
    }
    --depth_;
}

void RunLoop::watch(int fd, std::function<void()> readable) {
    if (fd >= 0) watches_.push_back({fd, std::move(readable)});
}

void RunLoop::iterate() {
    while (!stopped_ && source_ && source_->pending()) source_->dispatch();
    if (stopped_) return;
    timers_.fire_due(now());
    if (stopped_) return;
    bool again = source_ && source_->before_wait();
    if (stopped_) return;
    const bool block = !again && !(source_ && source_->pending());

    timespec ts{};
    timespec* tsp = &ts;  // zero: only a look, when there is more to do now
    if (block) {
        tsp = nullptr;
        if (auto deadline = timers_.next_deadline()) {
            // A deadline already past gives a zero wait, so ppoll only looks.
            auto wait = std::max(*deadline - now(), MonoClock::duration::zero());
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            tsp = &ts;
        }
    }
    std::vector<pollfd> fds;
    fds.reserve(watches_.size() + 1);
    for (const Watch& w : watches_) fds.push_back({w.fd, POLLIN, 0});
    // Last slot; a negative fd reports no events, so without a source the dispatch below never
    // runs.
    fds.push_back({source_ ? source_->fd() : -1, POLLIN, 0});
    int r = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
    if (r < 0 && errno != EINTR) {
        // The descriptors are unusable: nothing will ever wake us again, so
        // end the loop instead of spinning.
        stopped_ = true;
        return;
    }
    // Timed out or interrupted: the caller starts another pass.
    if (r <= 0) return;
    // Copied: a callback may add a watch, or run a nested loop that does.
    const std::vector<Watch> watches = watches_;
    // The indexes match fds because the copy is taken before any callback runs.
    for (std::size_t i = 0; i < watches.size(); ++i)
        if (fds[i].revents != 0 && !stopped_) watches[i].readable();
    // Hang-ups go to the source too: reading is how Xlib notices a lost
    // connection.
    if (fds.back().revents != 0 && !stopped_) source_->dispatch();
}

}  // namespace quenta
