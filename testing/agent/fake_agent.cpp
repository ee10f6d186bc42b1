/*
 * Implements FakeAgent on a listening Unix socket. In Thread mode a background thread polls the
 * socket together with a stop pipe and answers each connection in turn. In Manual mode `serve_one`
 * answers one connection on the caller's thread. The behaviour, canned reply, release flag, stop
 * flag and request log are all guarded by `mutex_`. `changed_` is signalled on each recorded
 * request, on `release` and on destruction. `answer` reads the behaviour once per connection, so a
 * change made while a connection is being answered applies only to later ones.
 */
#include "testing/agent/fake_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc/executor.hpp"
#include "ipc/socket.hpp"
#include "testing/agent/wire.hpp"

namespace korvel_testing {

namespace ipc = korvel_core::ipc;

namespace {

// Setup failures end the process, because a test cannot go on without its agent. The message is
// built from errno.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fake agent: %s\n", korvel_core::errno_error(what).message().c_str());
    std::abort();
}

int bound_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy below takes `size() + 1` bytes, including the terminating NUL, so the path must be
    // strictly shorter than `sun_path`.
    if (path.size() >= sizeof(addr.sun_path)) die("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // The unlink just above removes any old file at the path, because bind fails when the path
    // already exists.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) die("bind");
    return fd;
}

}  // namespace

// Bound and listened on, then closed: the socket file stays behind with no listener, so a client's
// connect to it is refused.
void make_stale_socket(const std::string& path) {
    int fd = bound_socket(path);
    if (::listen(fd, 1) != 0) die("listen");
    ::close(fd);  // the file stays; nobody listens behind it
}

FakeAgent::FakeAgent(std::string socket_path, std::shared_ptr<korvel_core::DeviceBackend> backend,
                     Start start)
    : path_(std::move(socket_path)), backend_(std::move(backend)) {
    listen_fd_ = bound_socket(path_);
    if (::listen(listen_fd_, 16) != 0) die("listen");
    // Manual mode returns before the pipe is made, so `stop_pipe_` stays at -1 and `thread_` is
    // never joinable. The destructor then closes and joins nothing.
    if (start == Start::Manual) return;
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) die("pipe");
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "fake-agent");
        accept_loop();
    });
}

FakeAgent::~FakeAgent() {
    {
        // `stopping_` is set and signalled before the join, so a connection stalled in `answer`
        // wakes and returns. Without this, the join would wait forever.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        // The byte on the stop pipe wakes the poll in accept_loop, which then returns.
        char b = 0;
        (void)::write(stop_pipe_[1], &b, 1);
        thread_.join();
    }
    for (int fd : stop_pipe_)
        if (fd >= 0) ::close(fd);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
}

void FakeAgent::serve() {
    std::lock_guard lock(mutex_);
    behaviour_ = Behaviour::Serve;
}

void FakeAgent::reply_with(std::string bytes) {
    std::lock_guard lock(mutex_);
    behaviour_ = Behaviour::Reply;
    reply_ = std::move(bytes);
}

void FakeAgent::close_early() {
    std::lock_guard lock(mutex_);
    behaviour_ = Behaviour::CloseEarly;
}

void FakeAgent::close_before_reading() {
    std::lock_guard lock(mutex_);
    behaviour_ = Behaviour::CloseBeforeReading;
}

void FakeAgent::stall() {
    std::lock_guard lock(mutex_);
    behaviour_ = Behaviour::Stall;
    // `released_` is reset so that a release given before this stall does not let the new stall
    // through.
    released_ = false;
}

void FakeAgent::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<std::string> FakeAgent::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeAgent::wait_for_requests(size_t n) const {
    std::unique_lock lock(mutex_);
    // Woken by `answer` after each request it records. If fewer than `n` requests ever arrive,
    // this waits forever.
    changed_.wait(lock, [&] { return requests_.size() >= n; });
}

void FakeAgent::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        // Any event on the stop pipe ends the loop, even if a connection is waiting at the same
        // time.
        if (fds[1].revents) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is dropped and the loop polls again.
        if (fd >= 0) answer(fd);
    }
}

void FakeAgent::serve_one() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) die("accept");
    answer(fd);
}

void FakeAgent::answer(int fd) {
    ipc::UnixStream conn(fd);
    Behaviour behaviour;
    {
        std::lock_guard lock(mutex_);
        behaviour = behaviour_;
    }
    // The behaviour is read once here, so a connection keeps the mode it was accepted under.
    if (behaviour == Behaviour::CloseBeforeReading) return;

    auto line = conn.read_line();
    // A failed read or an empty line is neither recorded nor answered.
    if (!line.ok() || line->empty()) return;
    if (line->back() == '\n') line->pop_back();
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(*line);
    }
    changed_.notify_all();

    std::string reply;
    // A stalled connection waits for `release`, then is served normally. If the agent is being
    // destroyed, it returns with no reply.
    if (behaviour == Behaviour::Stall) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_ || stopping_; });
        if (stopping_) return;
        behaviour = Behaviour::Serve;
    }
    switch (behaviour) {
        case Behaviour::CloseEarly:
            return;
        case Behaviour::Reply: {
            std::lock_guard lock(mutex_);
            reply = reply_;
            break;
        }
        // Reached for Serve and for a released Stall. A request that fails to parse is answered
        // with its error, and an agent without a backend answers with a failure.
        default: {
            auto request = read_request(*line);
            ipc::Response response =
                !request.ok() ? ipc::Response{ipc::Response::Failed{request.error().alt()}}
                : backend_    ? ipc::run(*backend_, *request)
                              : ipc::Response{ipc::Response::Failed{"the agent has no backend"}};
            reply = write_response(response);
        }
    }
    (void)conn.write_all(reply);
}

}  // namespace korvel_testing
