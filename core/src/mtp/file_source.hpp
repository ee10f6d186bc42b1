// A local file as the byte source of an upload.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"
#include "mtp/bytes.hpp"

namespace korvel_core::mtp {

// The first `size` bytes of a local file as an upload's source. Opening
// fails with "open {path}: {system error}"; a read that fails, or a file that
// ends before `size` bytes, with "read {path}: {why}".
class FileSource {
  public:
    static Result<FileSource> open(const std::string& path, uint64_t size);

    FileSource(FileSource&&) noexcept = default;
    FileSource& operator=(FileSource&&) = delete;

    // This file as a source; it borrows the FileSource.
    ByteSource source();

  private:
    FileSource(int fd, uint64_t size, std::string path)
        : fd_(fd), size_(size), path_(std::move(path)) {}
    Status read(std::span<uint8_t> out);

    UniqueFd fd_;
    uint64_t size_;
    std::string path_;
};

}  // namespace korvel_core::mtp
