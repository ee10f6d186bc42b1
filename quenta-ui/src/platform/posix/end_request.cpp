#include "platform/posix/end_request.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quenta {
namespace {

constexpr int kNoRequest = -1;
constexpr int kLostDisplay = 0;

// A plain atomic int: lock-free, so a signal handler may set it.
std::atomic<int> REQUEST{kNoRequest};
static_assert(std::atomic<int>::is_always_lock_free);

// Made before main runs, so a handler finds it whenever it comes. Never
// drained: once a request is made the loop ends the process.
struct WakePipe {
    int read_end = -1;
    int write_end = -1;
    WakePipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_end = fds[0];
        write_end = fds[1];
    }
};
const WakePipe PIPE;

void request(int what) {
    int none = kNoRequest;
    if (!REQUEST.compare_exchange_strong(none, what)) return;
    if (PIPE.write_end < 0) return;
    // The interrupted code may be about to read errno.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(PIPE.write_end, &byte, 1);
    errno = saved;
}

}  // namespace

void request_end(int signal) {
    request(signal);
}

void request_end_for_lost_display() {
    request(kLostDisplay);
}

std::optional<EndRequest> end_requested() {
    const int what = REQUEST.load();
    if (what == kNoRequest) return std::nullopt;
    return EndRequest{what};
}

int end_request_fd() {
    return PIPE.read_end;
}

}  // namespace quenta
