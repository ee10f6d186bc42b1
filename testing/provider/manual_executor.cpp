/*
 * Keeps queued tasks in a mutex-guarded deque that drain empties front to back on the calling
 * thread, taking the lock once per task.
 */
#include "testing/provider/manual_executor.hpp"

namespace korvel_testing {

void ManualExecutor::async(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

size_t ManualExecutor::drain() {
    size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            // The empty check is made afresh each turn, so a task that always queues another keeps
            // drain from ever returning.
            if (tasks_.empty()) return ran;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Outside the lock: a task may queue more.
        task();
        ++ran;
    }
}

}  // namespace korvel_testing
