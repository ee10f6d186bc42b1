/*
 * Polls the agent with the mutex released, so the destructor can set the flag in the meantime,
 * then waits up to 2 ms or until woken.
 */
#include "testing/provider/agent_thread.hpp"

#include <pthread.h>

#include <chrono>

namespace korvel_testing {

AgentThread::AgentThread(FakeHostAgent& agent) : agent_(agent) {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            agent_.poll();
            lock.lock();
            stop_.wait_for(lock, std::chrono::milliseconds(2), [&] { return stopping_; });
        }
    });
    pthread_setname_np(thread_.native_handle(), "fake-host-agent");
}

AgentThread::~AgentThread() {
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the mutex before notifying means the wait cannot miss the
        // wake-up.
        stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
}

}  // namespace korvel_testing
