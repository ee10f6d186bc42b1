// Wall-clock time, as the extension measures its deadlines and schedules:
// the current date and a sleep. Tests put a fake in its place whose sleep
// moves the date forward.
#pragma once

#include "finder/platform/types.hpp"

namespace fp {

class WallClock {
  public:
    virtual ~WallClock() = default;
    virtual Date now() = 0;
    virtual void sleep(double seconds) = 0;
    // One wait of a caller that looks for something every `interval` seconds
    // and gives up at `deadline`: the real clock sleeps the interval. A fake
    // may pass over every interval in which it knows nothing can come.
    virtual void sleepPolling(double interval, Date deadline) {
        (void)deadline;
        sleep(interval);
    }
};

// The system's real-time clock and a real sleep; process-wide, never destroyed.
WallClock& systemWallClock();

}  // namespace fp
