// One owned file descriptor, closed on every path out of a scope.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "lib/error.hpp"
// Most holders of a descriptor also move whole buffers through it.
#include "lib/fd_io.hpp"

namespace korvel_core {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports a failed close, which is where some file
    // systems first say that written data did not reach the disk.
    Status close() {
        int fd = release();
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno_error("close");
        return {};
    }

  private:
    int fd_ = -1;
};

}  // namespace korvel_core
