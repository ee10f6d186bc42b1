// A file that appears under its name only when it is complete: the one way
// this program writes a file it may be interrupted writing (downloads, the
// copies of the agent's staging files, the extension's request files).
//
// The bytes go into a hidden temporary file in the destination's folder
// (same file system, so the final rename is atomic) that is renamed over the
// destination at the end; until then the destination is exactly as it was,
// and a failure removes the temporary file and nothing else. A file already
// at the destination is replaced only by a complete one.
//
// A temporary file is named ".{name}.korvel-tmp-{pid}-{XXXXXX}": hidden, beside
// the file it stands for, recognisably ours, and naming the process that
// writes it. A process killed mid-write cannot remove its own; the next
// AtomicFile created in that folder removes every one whose owner process is
// gone (see `sweep_orphaned_temporaries`).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace korvel_core {

// Whether a download may take `destination`'s place: a free name, a regular
// file or a symbolic link. A rename would replace a device, a pipe or a
// socket (think of /dev/null) by a plain file, so those are refused with
// "“{destination}” is not a regular file"; a folder is left to the rename,
// which refuses it itself.
Status check_replaceable(const std::string& destination);

// The process id a temporary file name of ours names as its owner; none for
// any other name (a user's ".a.jpg.korvel-tmp-old" among them).
std::optional<pid_t> temporary_owner(std::string_view file_name);

// Removes from `folder` each temporary file of ours whose owner process is
// gone: a regular file, owned by this user, named as `temporary_owner`
// reads it, whose process id names no running process. Files of live
// processes (other downloads going on now) and everything else stay. Gives
// how many were removed; a folder it cannot read gives 0.
int sweep_orphaned_temporaries(const std::string& folder);

// Removes the temporary file of every AtomicFile of this process that is
// neither committed nor destroyed yet: what a process about to end would
// otherwise leave for a later sweep. A writer still filling one then fails
// at its commit. Gives how many were removed.
int remove_unfinished_temporaries();

class AtomicFile {
  public:
    // The finished file's permissions.
    enum class Access {
        // Those of the file it replaces, or those of a newly created file
        // when there is none (0666 less the umask).
        LikeNewFile,
        // 0600: only this user reads it.
        Private,
    };

    // Sweeps the destination's folder (`sweep_orphaned_temporaries`), then
    // creates the temporary file beside `destination`, exclusively, never
    // through a symbolic link, mode 0600 while it fills. Fails with the
    // context "create {destination}", and refuses a destination that names
    // no file ("" or ending in "/") and what `check_replaceable` refuses.
    static Result<AtomicFile> create(const std::string& destination,
                                     Access access = Access::LikeNewFile);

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
    // Our descriptor of the temporary file (-1 after `close_for_writer`).
    int fd() const { return fd_.get(); }

    Status write(std::span<const uint8_t> bytes);
    // Back to an empty file, writing from its start again.
    Status truncate();
    // Closes our descriptor so that another writer fills the file by path.
    void close_for_writer() { fd_.reset(); }
    // Bytes the temporary file holds now.
    Result<uint64_t> size() const;

    // Gives the file its permissions (see Access), closes it and renames it
    // over the destination. On failure the temporary file is removed and the
    // destination is untouched.
    Status commit();

  private:
    AtomicFile(UniqueFd fd, std::string temp, std::string destination, Access access)
        : fd_(std::move(fd)),
          temp_(std::move(temp)),
          destination_(std::move(destination)),
          access_(access) {}
    Status commit_steps();

    UniqueFd fd_;
    std::string temp_;  // empty once committed or moved from
    std::string destination_;
    Access access_;
};

// `bytes` as the whole content of `destination`, through an AtomicFile.
Status write_file_atomically(const std::string& destination, std::string_view bytes,
                             AtomicFile::Access access = AtomicFile::Access::LikeNewFile);

// A copy of what can be read from `in` as the whole content of `destination`,
// through an AtomicFile.
Status copy_file_atomically(int in, const std::string& destination,
                            AtomicFile::Access access = AtomicFile::Access::LikeNewFile);

}  // namespace korvel_core
