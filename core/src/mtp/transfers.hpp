// The pieces of downloads, uploads and changes on the phone that stand apart
// from the device record: the counting sink a partial read writes through,
// the local file a download lands in, the local file an upload reads, and
// the SendObjectInfo dataset. The
// MtpDevice operations themselves (pull_handle, read_partial, upload, push,
// mkdir, delete_entry, rename, ...) are declared with the record in
// device.hpp and defined in transfers.cpp.
#pragma once

#include <cstdint>
#include <optional>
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

// A new private local file written from the start (owner-only, never through
// a symbolic link, never an existing file): the move fallback's copy.
class LocalFile {
  public:
    static Result<LocalFile> create_private(const std::string& path);

    LocalFile(LocalFile&&) noexcept = default;
    LocalFile& operator=(LocalFile&&) = delete;

    Status write(std::span<const uint8_t> bytes);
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

// The first `size` bytes of a local file as an upload's source. Opening
// fails with the context "open {path}"; a read that fails, or a file that
// ends before `size` bytes, fails with the context "read local file for
// upload".
class FileSource {
  public:
    static Result<FileSource> open(const std::string& path, uint64_t size);

    FileSource(FileSource&&) noexcept = default;
    FileSource& operator=(FileSource&&) = delete;

    // This file as a source; it borrows the FileSource.
    ByteSource source();

  private:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    Status read(std::span<uint8_t> out);

    UniqueFd fd_;
    uint64_t size_;
};

// A download must hold exactly as many bytes as the phone says the object
// has (when it says): "download ended early ({} of {} bytes)", or the error
// for a phone that sent more.
Status check_download_size(uint64_t received, std::optional<uint64_t> size);

// The length of a local file, with the context "read {path}".
Result<uint64_t> local_file_size(const std::string& path);

// The SendObjectInfo dataset for a new file or folder: the 52-byte fixed part
// (storage, format, size, parent, association type; everything else zero),
// the file name and three empty strings.
std::vector<uint8_t> object_info_dataset(uint32_t storage, uint32_t parent, const std::string& name,
                                         bool is_dir, uint64_t size);

// The hidden name a new copy is uploaded under, next to where it goes, until
// the phone confirms it complete: the real name only ever shows a whole file.
inline constexpr const char* UPLOAD_PREFIX = ".korvel-upload-";
std::string upload_name_for(const std::string& name);
// True for the name of such a copy. No upload runs while this process holds
// the phone, so one that is seen is left over from an upload that failed.
bool is_upload_leftover(const std::string& name);

// Handles that DeleteObject must never be sent: 0xFFFFFFFF asks the phone to
// delete every object, and 0 names no object (some phones take it as the
// root).
bool is_deletable_handle(uint32_t handle);

}  // namespace korvel_core::mtp
