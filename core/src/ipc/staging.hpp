// Staging files: file contents never travel over the agent's socket. An
// upload is copied into a staging file beside the socket, which the agent
// (or the in-process executor) reads. Staging names are
// "korvel-transfer-{pid}-{n}", n from one process-wide counter, so names are
// unique within and between processes.
//
// A download is not staged here: the agent writes it beside its destination,
// under the name an AtomicFile hands to its writer, so that it needs no room
// in the temporary folder (often a small tmpfs) and takes its place with a
// rename on the same file system, by AtomicFile's rules.
#pragma once

#include <string>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace korvel_core::ipc {

// The next staging name beside `socket_path` (in its folder, "/tmp" when it
// has none). Every call takes a new number.
std::string staging_path(const std::string& socket_path);

// Removes from `folder` each staging file that nobody marks in use any more
// (lib/in_use.hpp): one left by a process killed mid-transfer, wherever it
// ran. Never this process's own. Gives how many were removed.
int sweep_abandoned_staging(const std::string& folder);

// One staging file: private, marked in use for its whole life, removed
// when it goes.
class StagingFile {
  public:
    // Sweeps the socket's folder (`sweep_abandoned_staging`), then creates an
    // empty staging file beside `socket_path` that nobody else can open
    // (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600). A name that is taken already,
    // left behind by an earlier process with our pid, is skipped, never
    // reused. Errors name the folder ("create a transfer file in {folder}:
    // {system error}"), never the staging name.
    static Result<StagingFile> create(const std::string& socket_path);

    StagingFile(StagingFile&& other) noexcept;
    StagingFile& operator=(StagingFile&&) = delete;
    ~StagingFile();

    const std::string& path() const { return path_; }
    const std::string& folder() const { return folder_; }
    int fd() const { return fd_.get(); }

  private:
    StagingFile(UniqueFd fd, std::string path, std::string folder)
        : fd_(std::move(fd)), path_(std::move(path)), folder_(std::move(folder)) {}

    UniqueFd fd_;
    std::string path_;  // empty once moved from
    std::string folder_;
};

// Copies the file at `from` into `to`. Errors name the failed call and
// `from` ("open {from}: Permission denied"); a full temporary folder says so
// and names it ("the temporary folder {folder} is full: No space left on
// device"), since the user's own folders may have all the room needed.
Status copy_to_staging(const std::string& from, StagingFile& to);

}  // namespace korvel_core::ipc
