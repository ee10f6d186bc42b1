// Timers that fire only when a test says so. Each scheduled timer is kept
// with its first delay, interval and leeway; `fire` runs a timer's handler
// on the caller's thread unless it was cancelled.
//
//     ManualTimers timers;                  // install as services' timers
//     ... the code under test schedules a timer ...
//     EXPECT_EQ(timers.scheduled(0).first, 3s);
//     timers.fire(0);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "finder/platform/dispatch.hpp"

namespace korvel_testing {

class ManualTimers final : public fp::TimerFactory {
  public:
    struct Scheduled {
        Seconds first{};
        Seconds interval{};
        Seconds leeway{};
        bool cancelled = false;
    };

    std::unique_ptr<fp::Timer> schedule(Seconds first, Seconds interval, Seconds leeway,
                                        std::function<void()> handler) override;

    size_t count() const;
    Scheduled scheduled(size_t index) const;
    // Runs the handler of timer `index` once; false when it was cancelled.
    bool fire(size_t index);

  private:
    struct Entry {
        Scheduled info;
        std::function<void()> handler;
    };
    class Handle;

    void cancel(size_t index);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> timers_;
};

}  // namespace korvel_testing
