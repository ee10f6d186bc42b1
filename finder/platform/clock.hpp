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
};

// The system's real-time clock and a real sleep; process-wide, never destroyed.
WallClock& systemWallClock();

}  // namespace fp
