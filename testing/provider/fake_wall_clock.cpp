#include "testing/provider/fake_wall_clock.hpp"

#include <cmath>

namespace korvel_testing {

fp::Date FakeWallClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

void FakeWallClock::sleep(double seconds) {
    {
        std::lock_guard lock(mutex_);
        now_ = now_ + seconds;
        ++sleeps_;
        slept_ += seconds;
    }
    if (hook_) hook_();
}

void FakeWallClock::sleepPolling(double interval, fp::Date deadline) {
    sleep(interval);
    if (!idle_ || !(interval > 0) || !idle_()) return;
    std::lock_guard lock(mutex_);
    // Whole intervals, as the caller's loop would have slept them, so its
    // wait ends within one interval past the deadline, as it would have.
    double left = deadline - now_;
    if (!(left > 0)) return;
    double turns = std::ceil(left / interval);
    now_ = now_ + turns * interval;
    sleeps_ += static_cast<uint64_t>(turns);
    slept_ += turns * interval;
}

void FakeWallClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ = now_ + seconds;
}

uint64_t FakeWallClock::sleepCount() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

double FakeWallClock::sleptSeconds() const {
    std::lock_guard lock(mutex_);
    return slept_;
}

}  // namespace korvel_testing
