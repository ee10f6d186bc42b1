#include "testing/provider/fake_wall_clock.hpp"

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
