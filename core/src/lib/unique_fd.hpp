// One owned file descriptor, closed on every path out of a scope.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.hpp"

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
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Error(std::strerror(errno));
        return {};
    }

  private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after short writes and signals; a
// failure is "{what}: {system error}", or the system error alone when `what`
// is empty.
inline Status write_fully(int fd, std::span<const uint8_t> bytes, const std::string& what) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const char* why = std::strerror(n < 0 ? errno : EIO);
            return Error(what.empty() ? std::string(why) : what + ": " + why);
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

inline Status write_all(int fd, std::string_view data) {
    return write_fully(fd, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, "");
}

}  // namespace korvel_core
