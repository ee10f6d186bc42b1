/*
 * Reads CLOCK_REALTIME as fractional seconds and sleeps with nanosleep.
 */
#include "finder/platform/clock.hpp"

#include <time.h>

#include <cerrno>
#include <cmath>

namespace fp {
namespace {

class SystemWallClock final : public WallClock {
  public:
    Date now() override {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return Date{static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9};
    }

    void sleep(double seconds) override {
        // The negated test also returns at once for NaN.
        if (!(seconds > 0)) return;
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(seconds);
        // For 1.25 seconds: tv_sec 1, tv_nsec 250000000.
        ts.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
        // An interrupted nanosleep leaves the remaining time in ts, so the loop sleeps only what
        // is left; other errors end the sleep.
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
};

}  // namespace

WallClock& systemWallClock() {
    static SystemWallClock* clock = new SystemWallClock;
    return *clock;
}

}  // namespace fp
