// A downloaded file that appears under its name only when it is complete.
// Every backend writes a download into a private temporary file in the
// destination's folder (same file system, so the final rename is atomic) and
// renames it over the destination at the end; until then the destination is
// exactly as it was, and a failure removes the temporary file and nothing
// else. A file already at the destination is replaced only by a complete one.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace korvel_core {

// Whether a download may take `destination`'s place: a free name, a regular
// file or a symbolic link. A rename would replace a device, a pipe or a
// socket (think of /dev/null) by a plain file, so those are refused with
// "“{destination}” is not a regular file"; a folder is left to the rename,
// which refuses it itself.
Status check_replaceable(const std::string& destination);

class AtomicFile {
  public:
    // Creates the temporary file beside `destination`: a hidden, unique name
    // (".{name}.korvel-XXXXXX"), created exclusively, never through a
    // symbolic link, mode 0600 while it fills. Fails with the context
    // "create {destination}", and refuses what `check_replaceable` refuses.
    static Result<AtomicFile> create(const std::string& destination);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~AtomicFile();

    const std::string& destination() const { return destination_; }
    // Where the bytes go meanwhile; for a writer that opens the file by its
    // path (a child process), after `close_for_writer`.
    const std::string& temp_path() const { return temp_; }

    Status write(std::span<const uint8_t> bytes);
    // Back to an empty file, writing from its start again.
    Status truncate();
    // Closes our descriptor so that another writer fills the file by path.
    void close_for_writer() { fd_.reset(); }
    // Bytes the temporary file holds now.
    Result<uint64_t> size() const;

    // Gives the file the permissions of the file it replaces (or those of a
    // newly created file when there is none), closes it and renames it over
    // the destination. On failure the temporary file is removed and the
    // destination is untouched.
    Status commit();

  private:
    AtomicFile(UniqueFd fd, std::string temp, std::string destination)
        : fd_(std::move(fd)), temp_(std::move(temp)), destination_(std::move(destination)) {}
    Status commit_steps();

    UniqueFd fd_;
    std::string temp_;  // empty once committed or moved from
    std::string destination_;
};

}  // namespace korvel_core
