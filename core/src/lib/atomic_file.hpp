// A file that appears under its name only when it is complete: the one way
// this program writes a file it may be interrupted writing (downloads, the
// explorer's cache, the extension's request files).
//
// The bytes go into a hidden temporary file in the destination's folder
// (same file system, so the final rename is atomic) that is renamed over the
// destination at the end; until then the destination is exactly as it was,
// and a failure removes the temporary file and nothing else. A file already
// at the destination is replaced only by a complete one. A user's file is on
// the disk when `commit` returns (see Durability): a rename that reaches the
// disk before the data leaves an empty file under the real name after a
// power cut.
//
// A temporary file is named ".{name}.korvel-tmp-{pid}-{XXXXXX}": hidden, beside
// the file it stands for, recognisably ours. Its writer marks it in use for
// its whole life (lib/in_use.hpp). A process killed mid-write cannot remove
// its own; the next AtomicFile created in that folder removes every one that
// nobody marks in use (see `sweep_orphaned_temporaries`).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/fd_io.hpp"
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

// Removes from `folder` each temporary file of ours that nobody marks in use
// any more: a regular file, owned by this user, named as `temporary_owner`
// reads it, with the file another writer filled for it (its name and
// ".part"). Files of this process are never taken, nor those of writers
// alive anywhere (other downloads going on now), whatever process id their
// name carries; nor anything else. Gives how many were removed; a folder it
// cannot read gives 0.
int sweep_orphaned_temporaries(const std::string& folder);

// The system calls through which an AtomicFile writes and finishes its file.
// Tests put their own in, to see the order of the calls and to make one fail.
struct FileCalls {
    WriteCall write;
    int (*fchmod)(int fd, mode_t mode);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
};

// The system's own.
const FileCalls& system_file_calls();

class AtomicFile {
  public:
    // The finished file's permissions.
    enum class Access {
        // The permission bits of the file it replaces, or those of a newly
        // created file when there is none (0666 less the umask). Never a
        // setuid, setgid or sticky bit: the new bytes come from a phone,
        // and a setuid bit kept on them would let anyone run them as the
        // file's owner.
        LikeNewFile,
        // 0600: only this user reads it.
        Private,
    };

    // Whether `commit` waits for the disk.
    enum class Durability {
        // The data reaches the disk before the rename, and the rename before
        // `commit` returns: what the user was told is saved stays saved
        // after a power cut. For the user's files.
        Synced,
        // Left to the system's write-back, which costs nothing: for files
        // worth nothing after a restart (request files, scratch). A power
        // cut may leave such a file empty under its name.
        Unsynced,
    };

    // Sweeps the destination's folder (`sweep_orphaned_temporaries`), then
    // creates the temporary file beside `destination`, exclusively, never
    // through a symbolic link, mode 0600 while it fills, and marks it in use.
    // Fails with the context "create {destination}", and refuses a
    // destination that names no file ("" or ending in "/") and what
    // `check_replaceable` refuses.
    static Result<AtomicFile> create(const std::string& destination,
                                     Access access = Access::LikeNewFile,
                                     Durability durability = Durability::Synced,
                                     const FileCalls& calls = system_file_calls());

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Removes the temporary file (and the writer's) unless it was committed.
    ~AtomicFile();

    const std::string& destination() const { return destination_; }
    // Where the bytes go meanwhile.
    const std::string& temp_path() const { return temp_; }
    // Our descriptor of the temporary file, which takes the bytes unless the
    // file was handed to a writer.
    int fd() const { return fd_.get(); }

    Status write(std::span<const uint8_t> bytes);
    // Back to an empty file, writing from its start again.
    Status truncate();
    // For a writer that fills a file by its path (a child process, the
    // agent) instead of our descriptor: gives the path it is to create or
    // replace, the temporary name with ".part", which `commit` then takes.
    // Such a writer may remove the file it is given and create a new one
    // (the `adb` tool does), which would shed a mark on it; the mark stays
    // on our temporary file, which stands for it, and stays open until the
    // commit: over NFS, where the mark is a lock of the process, closing any
    // descriptor of that file would drop it.
    const std::string& hand_to_writer();
    // Bytes the file holds now.
    Result<uint64_t> size() const;

    // Gives the file its permissions (see Access), syncs it (see
    // Durability), closes it and renames it over the destination, then syncs
    // the folder. An error of any of these is a failure: the temporary files
    // are removed and, up to the rename, the destination is untouched.
    Status commit();

  private:
    AtomicFile(UniqueFd fd, UniqueFd mark, std::string temp, std::string destination, Access access,
               Durability durability, const FileCalls& calls)
        : fd_(std::move(fd)),
          mark_(std::move(mark)),
          temp_(std::move(temp)),
          destination_(std::move(destination)),
          access_(access),
          durability_(durability),
          calls_(&calls) {}
    Status commit_steps();
    Status finish(int fd, const std::string& from);
    void remove_temporaries();

    UniqueFd fd_;
    // Holds the in-use mark until the temporary file is gone: a duplicate of
    // `fd_`, so that closing that one (and seeing its error) keeps it.
    UniqueFd mark_;
    std::string temp_;         // empty once committed or moved from
    std::string writer_path_;  // set by `hand_to_writer`
    std::string destination_;
    Access access_;
    Durability durability_;
    const FileCalls* calls_;
};

// `bytes` as the whole content of `destination`, through an AtomicFile.
Status write_file_atomically(const std::string& destination, std::string_view bytes,
                             AtomicFile::Access access = AtomicFile::Access::LikeNewFile,
                             AtomicFile::Durability durability = AtomicFile::Durability::Synced);

}  // namespace korvel_core
