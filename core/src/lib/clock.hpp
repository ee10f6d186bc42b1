// Time as the core sees it: a steady clock and a sleep. Injected wherever the
// core waits (claim retries, search deadlines, listener polls) so tests drive
// time with a fake instead of sleeping through seconds.
#pragma once

#include <chrono>

namespace korvel_core {

class Clock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual void sleep_for(Duration d) = 0;

    // The real steady clock; process-wide and never destroyed.
    static Clock& system();
};

}  // namespace korvel_core
