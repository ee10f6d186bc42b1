// A wall clock that moves only when told to or slept on. A sleep moves the
// date forward at once and then runs the sleep hook on the sleeping thread
// (the fake agent's poll, usually), so a request that waits 1,800 s for an
// answer finishes as fast as the loop can turn. A polling caller's wait goes
// further when the idle test says nothing can come any more (a silent
// agent): the date jumps over the intervals left before the caller's
// deadline, counted as the sleeps the caller would have made, so a request
// that is never answered gives up after one turn of its loop, at the same
// date as it would have.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "finder/platform/clock.hpp"

namespace korvel_testing {

class FakeWallClock final : public fp::WallClock {
  public:
    explicit FakeWallClock(fp::Date start = fp::Date{1'700'000'000.0}) : now_(start) {}

    fp::Date now() override;
    void sleep(double seconds) override;
    void sleepPolling(double interval, fp::Date deadline) override;
    void advance(double seconds);

    // Runs after every sleep, outside the clock's lock; set it before any
    // thread sleeps.
    void onSleep(std::function<void()> hook) { hook_ = std::move(hook); }
    // Asked after the sleep hook in a polling wait; true lets the date jump
    // to the caller's deadline. Set it before any thread sleeps, and only
    // where one thread at a time waits on the clock: a jump moves every
    // waiter's date.
    void onIdle(std::function<bool()> idle) { idle_ = std::move(idle); }
    // Sleeps so far, and the seconds they added up to.
    uint64_t sleepCount() const;
    double sleptSeconds() const;

  private:
    mutable std::mutex mutex_;
    fp::Date now_;
    uint64_t sleeps_ = 0;
    double slept_ = 0;
    std::function<void()> hook_;
    std::function<bool()> idle_;
};

}  // namespace korvel_testing
