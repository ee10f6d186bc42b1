// Whole buffers through file descriptors. read() and write() may move fewer
// bytes than asked (pipes, sockets, signals); these go on until all is moved
// or the system reports an error, which they give in its own words.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace korvel_core {

// The write(2) a writer goes through; a test may put its own in place.
using WriteCall = ssize_t (*)(int fd, const void* data, size_t length);

// Writes all of `bytes` to `fd` through `call`, going on after short writes
// and signals. A write that takes nothing fails as EIO would. A failure is
// "{what}: {system error}", or the system error alone when `what` is empty.
Status write_fully(int fd, std::span<const uint8_t> bytes, const std::string& what,
                   WriteCall call = ::write);

// write_fully with the system error alone.
Status write_all(int fd, std::string_view data);

// Fills all of `out` from `fd`, going on after short reads and signals. An end
// of file first fails with "{what}: the file ended early"; a read error with
// "{what}: {system error}" (without "{what}: " when it is empty).
Status read_fully(int fd, std::span<uint8_t> out, const std::string& what = "");

// Reads `fd` up to its end, going on after short reads and signals, and
// stops early once `limit` bytes are in. A read error, EAGAIN on a
// non-blocking descriptor among them, fails with "{what}: {system error}", or
// the system error alone when `what` is empty.
Result<std::string> read_all(int fd, size_t limit = std::numeric_limits<size_t>::max(),
                             const std::string& what = "");

// The whole content of the file at `path`. Failing to open or read it gives
// "open {path}: {system error}" or "read {path}: {system error}".
Result<std::string> read_whole_file(const std::string& path);

// Copies what is left of `in` to `out` until `in` ends. Errors of either side
// are "{reading}: {system error}" or "{writing}: {system error}", or the
// system error alone when that text is empty.
Status copy_all(int in, int out, const std::string& reading = "", const std::string& writing = "");

}  // namespace korvel_core
