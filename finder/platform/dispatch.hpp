// Background work: queues that run tasks, and repeating timers.
//
// A task of the extension may block for as long as its request's time-out
// (1,800 s for an upload), so a queue never makes a task wait for another:
// `TaskPool` starts a new thread whenever no idle one is free, and idle
// threads are reused.
//
// A timer's handler never runs twice at once, and `cancel` may be called from
// anywhere, the handler itself included; after `cancel` returns on another
// thread, the handler is not running and never runs again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fp {

class Executor {
  public:
    virtual ~Executor() = default;
    // Runs `task` soon, on some other thread.
    virtual void async(std::function<void()> task) = 0;
};

class TaskPool final : public Executor {
  public:
    // `name` names the pool's threads (at most 15 bytes are kept).
    explicit TaskPool(std::string name);
    // Runs what is queued, then joins every thread.
    ~TaskPool() override;
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void async(std::function<void()> task) override;
    // Blocks until no task is queued or running.
    void waitIdle();
    // Threads started so far.
    size_t threadCount() const;

  private:
    void work();

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t waiting_ = 0;  // threads waiting for a task
    size_t running_ = 0;
    bool stopping_ = false;
};

// The process-wide queues of the two qualities of service the extension uses.
// Never destroyed: detached work may still use them while the process ends.
TaskPool& utilityQueue();
TaskPool& userInitiatedQueue();

class Timer {
  public:
    // Destroying a timer cancels it.
    virtual ~Timer() = default;
    virtual void cancel() = 0;
};

class TimerFactory {
  public:
    using Seconds = std::chrono::duration<double>;
    virtual ~TimerFactory() = default;
    // Calls `handler` first after `first`, then every `interval`, each time
    // no later than `leeway` after it is due; a handler that overruns delays
    // the next call instead of overlapping it.
    virtual std::unique_ptr<Timer> schedule(Seconds first, Seconds interval, Seconds leeway,
                                            std::function<void()> handler) = 0;
};

// Timers on the steady clock, each on a thread of its own ("fp-timer").
class ThreadTimerFactory final : public TimerFactory {
  public:
    std::unique_ptr<Timer> schedule(Seconds first, Seconds interval, Seconds leeway,
                                    std::function<void()> handler) override;
};

}  // namespace fp
