// A queue whose tasks run only when a test drains it, on the draining thread,
// so a test decides when background work happens and sees it finish.
//
//     ManualExecutor queue;                // install as a services' queue
//     ... the code under test calls queue.async(task) ...
//     EXPECT_EQ(queue.pending(), 1u);
//     queue.drain();                        // runs it, and whatever it queues
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "finder/platform/dispatch.hpp"

namespace korvel_testing {

class ManualExecutor final : public fp::Executor {
  public:
    void async(std::function<void()> task) override;
    size_t pending() const;
    // Runs tasks in the order queued until none is left; gives how many ran.
    size_t drain();

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace korvel_testing
