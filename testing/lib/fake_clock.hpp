// A clock that only moves when told to, or when someone sleeps on it: sleeps
// return at once and advance the time, so a 4 s retry loop runs instantly.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "lib/clock.hpp"

namespace korvel_testing {

class FakeClock final : public korvel_core::Clock {
  public:
    TimePoint now() const override;
    void sleep_for(Duration d) override;
    void advance(Duration d);

    // Every sleep asked for, in order.
    std::vector<Duration> sleeps() const;

  private:
    mutable std::mutex mutex_;
    TimePoint now_{std::chrono::hours(1000)};
    std::vector<Duration> sleeps_;
};

}  // namespace korvel_testing
