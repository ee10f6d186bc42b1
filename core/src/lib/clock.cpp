#include "lib/clock.hpp"

#include <thread>

namespace korvel_core {
namespace {

class SteadyClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& Clock::system() {
    static Clock* clock = new SteadyClock;  // never destroyed: detached threads use it
    return *clock;
}

}  // namespace korvel_core
