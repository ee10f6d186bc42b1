/*
 * Opens a local file read-only and serves it as a ByteSource whose reads fill each buffer fully.
 */
#include "mtp/file_source.hpp"

#include <errno.h>
#include <fcntl.h>

#include "lib/fd_io.hpp"

namespace korvel_core::mtp {

Result<FileSource> FileSource::open(const std::string& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error("open " + path);
    return FileSource(fd, size, path);
}

ByteSource FileSource::source() {
    // Captures this: the FileSource must stay put, unmoved, while the source is used.
    return ByteSource{size_, [this](std::span<uint8_t> out) { return read(out); }};
}

Status FileSource::read(std::span<uint8_t> out) {
    return read_fully(fd_.get(), out, "read " + path_);
}

}  // namespace korvel_core::mtp
