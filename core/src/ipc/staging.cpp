/*
 * Names, creates, fills and cleans up upload staging files. `create` first sweeps the socket's
 * folder of other processes' abandoned files, then tries fresh names from `staging_path` until one
 * is created and marked in use. The resulting `StagingFile` owns the descriptor and unlinks its
 * file when destroyed. `staging_owner` reads the pid back out of a name so that the sweep skips
 * this process's files and any name that is not a staging name.
 */
#include "ipc/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/in_use.hpp"
#include "lib/temp_dir.hpp"

namespace korvel_core::ipc {
namespace {

// Relaxed ordering is enough, since only the uniqueness of each number matters.
std::atomic<uint64_t> STAGING_COUNTER{0};

constexpr std::string_view kStagingMark = "korvel-transfer-";

// A bound on skipped names, so a folder that answers EEXIST to everything
// cannot hold a worker forever.
constexpr int kMaxTakenNames = 1000;

std::string folder_of(const std::string& path, const char* none) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return none;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process id a staging name carries; 0 for any other name.
pid_t staging_owner(std::string_view name) {
    if (!name.starts_with(kStagingMark)) return 0;
    name.remove_prefix(kStagingMark.size());
    size_t dash = name.find('-');
    if (dash == std::string_view::npos) return 0;
    std::string_view digits = name.substr(0, dash);
    // Both parts must be digits: "korvel-transfer-12-7" gives 12, while "korvel-transfer-12-x"
    // gives 0, as does a pid too large for `pid_t`, which makes `from_chars` fail.
    if (!all_digits(digits) || !all_digits(name.substr(dash + 1))) return 0;
    pid_t pid = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    return err == std::errc() ? pid : 0;
}

}  // namespace

std::string staging_path(const std::string& socket_path) {
    uint64_t n = STAGING_COUNTER.fetch_add(1, std::memory_order_relaxed);
    return strf("%s/korvel-transfer-%d-%llu", folder_of(socket_path, "/tmp").c_str(),
                static_cast<int>(::getpid()), static_cast<unsigned long long>(n));
}

int sweep_abandoned_staging(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (dirent* d = ::readdir(dir)) {
        pid_t owner = staging_owner(d->d_name);
        // 0 means the name is not a staging name, and this process's own files are its live
        // transfers.
        if (owner == 0 || owner == ::getpid()) continue;
        if (remove_if_abandoned(::dirfd(dir), d->d_name)) ++removed;
    }
    ::closedir(dir);
    return removed;
}

Result<StagingFile> StagingFile::create(const std::string& socket_path) {
    const std::string folder = folder_of(socket_path, "/tmp");
    const std::string what = "create a transfer file in " + folder;
    sweep_abandoned_staging(folder);
    for (int i = 0; i < kMaxTakenNames; ++i) {
        std::string path = staging_path(socket_path);
        UniqueFd file(create_private_file(path));
        if (!file.valid()) {
            // EEXIST means the name was left by an earlier process with the same pid, so the next
            // number is tried; any other error is final.
            if (errno != EEXIST) return errno_error(what);
            continue;
        }
        // Only a sweep of another process holds a file this new: it is
        // about to go.
        if (!mark_in_use(file.get())) continue;
        return StagingFile(std::move(file), std::move(path), folder);
    }
    // After `kMaxTakenNames` skipped names, the failure is reported as EEXIST.
    return errno_error(what, EEXIST);
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, std::string())),
      folder_(std::move(other.folder_)) {}

StagingFile::~StagingFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

Status copy_to_staging(const std::string& from, StagingFile& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return errno_error("open " + from);
    // A write error comes back as the system's words alone.
    Status copied = copy_all(in.get(), to.fd(), "read " + from, "");
    if (copied.ok()) return copied;
    const std::string& why = copied.error().message();
    // ENOSPC and EDQUOT are recognised by their strerror text, because only the message survives
    // `copy_all`.
    if (why == std::strerror(ENOSPC) || why == std::strerror(EDQUOT))
        return Error(why).with_context("the temporary folder " + to.folder() + " is full");
    // A read failure already names `from` and passes through unchanged.
    if (why.starts_with("read ")) return copied;
    return Error(why).with_context("write the transfer file for " + from);
}

}  // namespace korvel_core::ipc
