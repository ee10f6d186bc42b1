/*
 * Every member takes the one mutex, so threads may read, advance or sleep at once; sleep_for
 * records the duration and moves now forward instead of blocking.
 */
#include "testing/lib/fake_clock.hpp"

namespace korvel_testing {

korvel_core::Clock::TimePoint FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void FakeClock::sleep_for(Duration d) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    now_ += d;
}

void FakeClock::advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
}

std::vector<korvel_core::Clock::Duration> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace korvel_testing
