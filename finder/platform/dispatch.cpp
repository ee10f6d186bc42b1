#include "finder/platform/dispatch.hpp"

#include <pthread.h>

namespace fp {

TaskPool::TaskPool(std::string name) : name_(std::move(name)) {
    if (name_.size() > 15) name_.resize(15);
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void TaskPool::async(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() > waiting_) {
        threads_.emplace_back([this] { work(); });
        pthread_setname_np(threads_.back().native_handle(), name_.c_str());
    } else {
        wake_.notify_one();
    }
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++waiting_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --waiting_;
        if (queue_.empty()) return;  // stopping, and nothing left to run
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        task();
        task = nullptr;  // what the task holds goes before it counts as done
        lock.lock();
        --running_;
        if (running_ == 0 && queue_.empty()) idle_.notify_all();
    }
}

void TaskPool::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

size_t TaskPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

TaskPool& utilityQueue() {
    static TaskPool* pool = new TaskPool("fp-utility");
    return *pool;
}

TaskPool& userInitiatedQueue() {
    static TaskPool* pool = new TaskPool("fp-user");
    return *pool;
}

namespace {

using Steady = std::chrono::steady_clock;

// Shared by the timer object and its thread, so cancelling from inside the
// handler (which may destroy the timer object) leaves the thread something
// valid to finish with.
struct TimerState {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
};

class ThreadTimer final : public Timer {
  public:
    ThreadTimer(TimerFactory::Seconds first, TimerFactory::Seconds interval,
                std::function<void()> handler)
        : state_(std::make_shared<TimerState>()) {
        auto state = state_;
        auto firstDelay = std::chrono::duration_cast<Steady::duration>(first);
        auto period = std::chrono::duration_cast<Steady::duration>(interval);
        if (period <= Steady::duration::zero()) period = std::chrono::milliseconds(1);
        thread_ = std::thread([state, firstDelay, period, handler = std::move(handler)] {
            Steady::time_point due = Steady::now() + firstDelay;
            std::unique_lock lock(state->mutex);
            for (;;) {
                state->wake.wait_until(lock, due, [&] { return state->cancelled; });
                if (state->cancelled) return;
                if (Steady::now() < due) continue;
                lock.unlock();
                handler();
                lock.lock();
                // An overrun handler gets one call now, not a burst of missed ones.
                due += period;
                if (due < Steady::now()) due = Steady::now();
            }
        });
        pthread_setname_np(thread_.native_handle(), "fp-timer");
    }

    ~ThreadTimer() override {
        cancel();
        std::lock_guard lock(joinMutex_);
        // Only left joinable when destroyed by its own handler: the thread
        // ends once the handler returns.
        if (thread_.joinable()) thread_.detach();
    }

    void cancel() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->cancelled = true;
        }
        state_->wake.notify_all();
        // From another thread, wait for a handler under way, so nothing runs
        // after cancel returns.
        std::lock_guard lock(joinMutex_);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

  private:
    std::shared_ptr<TimerState> state_;
    std::mutex joinMutex_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Timer> ThreadTimerFactory::schedule(Seconds first, Seconds interval, Seconds leeway,
                                                    std::function<void()> handler) {
    (void)leeway;  // a thread of its own is never late by more than the scheduler's slack
    return std::make_unique<ThreadTimer>(first, interval, std::move(handler));
}

}  // namespace fp
