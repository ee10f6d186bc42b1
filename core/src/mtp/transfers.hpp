// The pieces of downloads, uploads and changes on the phone that stand apart
// from the device record: the counting sink a partial read writes through,
// the local file a download lands in, and the SendObjectInfo dataset. The
// MtpDevice operations themselves (pull_handle, read_partial, upload, push,
// mkdir, delete_entry, rename, ...) are declared with the record in
// device.hpp and defined in transfers.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"
#include "mtp/transport.hpp"

namespace korvel_core::mtp {

// ObjectCompressedSize is 32 bits wide: this value stands for "4 GiB or
// more", and the data phase carries the real length.
inline constexpr uint32_t SIZE_UNKNOWN_32 = 0xFFFFFFFF;

// A sink that counts what its inner sink accepted during one read.
class CountingWriter {
  public:
    explicit CountingWriter(const ByteSink& inner) : inner_(inner) {}
    CountingWriter(const CountingWriter&) = delete;
    CountingWriter& operator=(const CountingWriter&) = delete;

    // An error of the inner sink is returned and counts nothing.
    Status write(std::span<const uint8_t> bytes);
    uint64_t count() const { return count_; }
    // This writer as a sink; it borrows the writer.
    ByteSink sink() {
        return [this](std::span<const uint8_t> bytes) { return write(bytes); };
    }

  private:
    const ByteSink& inner_;
    uint64_t count_ = 0;
};

// A local file written from the start, as a download's destination.
class LocalFile {
  public:
    // Creates the file, or truncates an existing one; fails with the context
    // "create {path}".
    static Result<LocalFile> create(const std::string& path);
    // Creates a new private file (owner-only, never through a symbolic link,
    // never an existing file).
    static Result<LocalFile> create_private(const std::string& path);

    LocalFile(LocalFile&&) noexcept = default;
    LocalFile& operator=(LocalFile&&) = delete;

    Status write(std::span<const uint8_t> bytes);
    // Back to an empty file, writing from its start again.
    Status truncate();
    // Closes the file, reporting what the system reports on close.
    Status finish();
    ByteSink sink() {
        return [this](std::span<const uint8_t> bytes) { return write(bytes); };
    }

  private:
    LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

// The length of a local file, with the context "read {path}".
Result<uint64_t> local_file_size(const std::string& path);

// The SendObjectInfo dataset for a new file or folder: the 52-byte fixed part
// (storage, format, size, parent, association type; everything else zero),
// the file name and three empty strings.
std::vector<uint8_t> object_info_dataset(uint32_t storage, uint32_t parent, const std::string& name,
                                         bool is_dir, uint64_t size);

// Handles that DeleteObject must never be sent: 0xFFFFFFFF asks the phone to
// delete every object, and 0 names no object (some phones take it as the
// root).
bool is_deletable_handle(uint32_t handle);

}  // namespace korvel_core::mtp
