// Downloads, uploads and changes on the phone (Transfers, over the object
// layer of one open phone), and the pieces they are made of: the counting
// sink a partial read writes through, the local file a download lands in,
// the local file an upload reads, and the SendObjectInfo dataset.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"
#include "mtp/bytes.hpp"
#include "mtp/file_source.hpp"
#include "mtp/objects.hpp"
#include "mtp/session.hpp"

namespace korvel_core::mtp {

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

// A download must hold exactly as many bytes as the phone says the object
// has (when it says): "download ended early ({} of {} bytes)", or the error
// for a phone that sent more.
Status check_download_size(uint64_t received, std::optional<uint64_t> size);

// The length of a local file, with the context "read {path}".
Result<uint64_t> local_file_size(const std::string& path);

// The SendObjectInfo dataset for a new file or folder: the 52-byte fixed part
// (storage, format, size, parent, association type; everything else zero),
// the file name and three empty strings. A name too long for a PTP string
// is refused.
Result<std::vector<uint8_t>> object_info_dataset(uint32_t storage, uint32_t parent,
                                                 const std::string& name, bool is_dir,
                                                 uint64_t size);

// A view of one open phone (MtpDevice::transfers), valid while that device
// is neither moved nor destroyed. Every change keeps the path cache true and
// drops the search index.
class Transfers {
  public:
    explicit Transfers(Objects objects) : objects_(objects), session_(objects.session()) {}

    // Downloads stream into their sink; what it received before a failure
    // stays in it.
    Status pull_handle(uint32_t handle, const std::string& local);
    // The whole object into `sink`; gives the bytes it received.
    Result<uint64_t> pull_handle_into(uint32_t handle, const ByteSink& sink);
    // The bytes read into `sink`; none when this phone cannot read that part
    // (the session remembers which partial read the phone takes). With
    // `carry`, the writes may still be under way (see `UsbLink::stream_in`).
    Result<std::optional<uint64_t>> read_partial(uint32_t handle, uint64_t offset, uint32_t length,
                                                 const ByteSink& sink,
                                                 WriteBehind* carry = nullptr);

    // Errors name the object `known_as` when given: the name a person knows
    // an object sent under a hidden name by.
    Result<uint32_t> send_object_info(uint32_t parent, const std::string& name, bool is_dir,
                                      uint64_t size, const std::string& known_as = "");
    Result<uint32_t> upload(uint32_t parent, const std::string& name, const std::string& local,
                            uint64_t size, const std::string& known_as = "");
    Status set_name(uint32_t handle, const std::string& name);
    // Fails unless the phone reports `expected` bytes for the object.
    Status check_object_size(uint32_t handle, uint64_t expected);

    // By phone path. A push puts the file under its name as replace.hpp
    // tells.
    Status push(const std::string& local, const std::string& remote);
    Status mkdir(const std::string& path);
    Status delete_entry(const std::string& path);
    // Also moves between folders (moves.hpp).
    Status rename(const std::string& from, const std::string& to);

  private:
    Objects objects_;
    MtpSession& session_;
};

}  // namespace korvel_core::mtp
