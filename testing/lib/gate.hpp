// A gate that holds threads until the test opens it, and tells the test how
// many have arrived, so a test can hold a worker inside a backend call and
// release it at the moment it chooses.
//
//     auto gate = std::make_shared<Gate>();
//     backend->on_call(BackendOp::ListDir, [gate] { gate->pass(); });
//     ... start the worker ...
//     ASSERT_TRUE(gate->wait_arrivals(1));
//     gate->open();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace korvel_testing {

class Gate {
  public:
    // Blocks until the gate is open.
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrivals_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // True once `count` threads have reached the gate (passed or waiting).
    bool wait_arrivals(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t arrivals_ = 0;
    bool open_ = false;
};

}  // namespace korvel_testing
