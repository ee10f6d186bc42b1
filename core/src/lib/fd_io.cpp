/*
 * Moves whole buffers through file descriptors by looping over partial reads and writes. read_some
 * retries reads that a signal interrupted, and read_fully, read_all and copy_all build on it.
 * write_fully loops over a write call that can be swapped, and write_all and copy_all use it.
 * Errors keep the system's wording, prefixed with the caller's label when that label is not empty.
 */
#include "lib/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/unique_fd.hpp"

namespace korvel_core {
namespace {

// Large enough that reading a big file costs few system calls, small enough
// to live on a worker thread's stack.
constexpr size_t kChunk = 1 << 16;

// One read(), retried when a signal interrupts it: the bytes read, 0 at the
// end, -1 with errno set on an error.
ssize_t read_some(int fd, void* out, size_t length) {
    for (;;) {
        ssize_t n = ::read(fd, out, length);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

Status write_fully(int fd, std::span<const uint8_t> bytes, const std::string& what,
                   WriteCall call) {
    while (!bytes.empty()) {
        ssize_t n = call(fd, bytes.data(), bytes.size());
        // An interrupted write is retried with the same remaining bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as EIO.
            int err = n < 0 ? errno : EIO;
            return what.empty() ? errno_error(err) : errno_error(what, err);
        }
        // For example, writing 10 bytes with n = 4 leaves the last 6 bytes for the next call.
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

Status write_all(int fd, std::string_view data) {
    return write_fully(fd, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, "");
}

Status read_fully(int fd, std::span<uint8_t> out, const std::string& what) {
    while (!out.empty()) {
        ssize_t n = read_some(fd, out.data(), out.size());
        // read_some has already retried EINTR, so errno here is a real failure.
        if (n < 0) return what.empty() ? errno_error() : errno_error(what);
        if (n == 0)
            return Error(what.empty() ? "the file ended early" : what + ": the file ended early");
        out = out.subspan(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> read_all(int fd, size_t limit, const std::string& what) {
    std::string data;
    char buf[kChunk];
    while (data.size() < limit) {
        // The read never asks for more than the limit leaves. With limit 100 and 90 bytes in, it
        // asks for 10, so data never grows past limit.
        ssize_t n = read_some(fd, buf, std::min(sizeof buf, limit - data.size()));
        if (n < 0) return what.empty() ? errno_error() : errno_error(what);
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

Result<std::string> read_whole_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno_error("open " + path);
    // The maximum size_t means no practical limit: the file is read to its end.
    return read_all(fd.get(), std::numeric_limits<size_t>::max(), "read " + path);
}

Status copy_all(int in, int out, const std::string& reading, const std::string& writing) {
    uint8_t buf[kChunk];
    for (;;) {
        ssize_t n = read_some(in, buf, sizeof buf);
        if (n < 0) return reading.empty() ? errno_error() : errno_error(reading);
        // The end of `in` ends the copy with success. A failed write returns at once through KTRY,
        // and bytes already written stay written.
        if (n == 0) return {};
        KTRY(write_fully(out, {buf, static_cast<size_t>(n)}, writing));
    }
}

}  // namespace korvel_core
