// A stand-in for the device host agent: listens on a Unix socket and answers
// each connection as the real agent must, by running the request through the
// executor on a backend (usually a FakeBackend). It can also misbehave: reply
// with given bytes, close after reading the request, close before reading it,
// or stall until released. It records every request line it reads.
//
//     FakeAgent agent(ipc::socket_path_in(dir), backend);   // listening now
//     agent.reply_with("{\"status\":\"done\"}\n");
//     ...
//     EXPECT_EQ(agent.requests()[0], "{\"op\":\"mkdir\",...}");
//
// Connections are answered one after the other on the agent's own thread
// ("fake-agent"), or, when built with Start::Manual, one per serve_one()
// call on the caller's thread (for a forked child that must not start
// threads of its own).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/device_backend.hpp"
#include "lib/model.hpp"

namespace korvel_testing {

class FakeAgent {
  public:
    enum class Start { Thread, Manual };
    enum class Behaviour { Serve, Reply, CloseEarly, CloseBeforeReading, Stall };

    // Binds and listens on `socket_path` before returning (a stale file there
    // is replaced). `backend` may be null when the agent never serves.
    FakeAgent(std::string socket_path, std::shared_ptr<korvel_core::DeviceBackend> backend,
              Start start = Start::Thread);
    // Stops the thread, drops any stalled connection and removes the socket.
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // Answer as the executor would on the backend (the default).
    void serve();
    // Read the request, then send `bytes` as they are (add the line feed).
    void reply_with(std::string bytes);
    // Read the request, then close without a reply.
    void close_early();
    // Accept, then close without reading anything.
    void close_before_reading();
    // Read the request, then hold the connection until release() (then
    // serve) or until the agent is destroyed (then close).
    void stall();
    void release();

    // Each request line read, without its line feed.
    std::vector<std::string> requests() const;
    // Blocks until at least `n` request lines were read.
    void wait_for_requests(size_t n) const;

    // Accepts and answers one connection on the calling thread (Start::Manual).
    void serve_one();

    const std::string& path() const { return path_; }

  private:
    void accept_loop();
    void answer(int fd);

    const std::string path_;
    const std::shared_ptr<korvel_core::DeviceBackend> backend_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Behaviour behaviour_ = Behaviour::Serve;
    std::string reply_;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Leaves a socket file at `path` that nobody listens on, as an agent that
// crashed would.
void make_stale_socket(const std::string& path);

}  // namespace korvel_testing
