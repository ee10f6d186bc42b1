// A wall clock that moves only when told to or slept on. A sleep moves the
// date forward at once and then runs the sleep hook on the sleeping thread
// (the fake agent's poll, usually), so a request that waits 1,800 s for an
// answer finishes as fast as the loop can turn.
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
    void advance(double seconds);

    // Runs after every sleep, outside the clock's lock; set it before any
    // thread sleeps.
    void onSleep(std::function<void()> hook) { hook_ = std::move(hook); }
    // Sleeps so far, and the seconds they added up to.
    uint64_t sleepCount() const;
    double sleptSeconds() const;

  private:
    mutable std::mutex mutex_;
    fp::Date now_;
    uint64_t sleeps_ = 0;
    double slept_ = 0;
    std::function<void()> hook_;
};

}  // namespace korvel_testing
