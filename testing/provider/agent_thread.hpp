// Runs a fake host agent on a thread of its own ("fake-host-agent"), looking
// at its request folder every 2 ms of real time, as the real agent watches
// it; stops and joins when destroyed.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/provider/fake_host_agent.hpp"

namespace korvel_testing {

class AgentThread {
  public:
    explicit AgentThread(FakeHostAgent& agent);
    ~AgentThread();
    AgentThread(const AgentThread&) = delete;
    AgentThread& operator=(const AgentThread&) = delete;

  private:
    FakeHostAgent& agent_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace korvel_testing
