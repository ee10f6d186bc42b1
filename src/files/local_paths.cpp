#include "src/files/local_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "lib/atomic_file.hpp"
#include "lib/temp_dir.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using korvel_core::errno_error;
using korvel_core::Error;
using korvel_core::Result;
using korvel_core::Status;
using korvel_core::strf;

constexpr const char* kCacheBelowHome = "Library/Caches/Pelliot";
constexpr const char* kCacheBelowTemp = "Pelliot";
// A bound on taken temporary names, so a folder that answers EEXIST to
// everything cannot hold a worker forever.
constexpr int kMaxTakenNames = 1000;

std::atomic<uint64_t> TEMP_COUNTER{0};

bool has_dot_dot_component(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A new empty file beside `dest`, open for nobody but us until renamed.
Result<std::string> create_temp_beside(const std::string& dest) {
    std::string folder = folder_of(dest);
    for (int i = 0; i < kMaxTakenNames; ++i) {
        std::string temp =
            strf("%s/.korvel-part-%d-%llu", folder.c_str(), static_cast<int>(::getpid()),
                 static_cast<unsigned long long>(TEMP_COUNTER.fetch_add(1)));
        // 0666 before the umask, like any file a user's program makes; never
        // an execute bit.
        korvel_core::UniqueFd fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.valid()) return temp;
        if (errno != EEXIST) return errno_error("create a file in " + folder);
    }
    return errno_error("create a file in " + folder, EEXIST);
}

// `adb pull` copies the phone's mode bits, and shared storage reports every
// file executable.
Status drop_execute_bits(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno_error("stat " + path);
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
        ::chmod(path.c_str(), st.st_mode & 07666) != 0)
        return errno_error("chmod " + path);
    return {};
}

// `error` with every mention of our temporary file `temp` replaced by the
// user's `dest`: they never saw the temporary, and it is gone by the time
// they read the error.
Error naming(const Error& error, const std::string& temp, const std::string& dest) {
    auto named = [&](std::string text) {
        return korvel_core::replace_all(std::move(text), temp, dest);
    };
    const auto& chain = error.chain();
    Error out(named(chain.back()));
    for (auto outer = chain.rbegin() + 1; outer != chain.rend(); ++outer)
        out.context(named(*outer));
    return out;
}

}  // namespace

std::string dirs_downloads(const korvel_core::Environment& env) {
    auto home = env.get("HOME");
    if (!home) return ".";
    return (fs::path(*home) / "Downloads").string();
}

std::string cache_dir(const korvel_core::Environment& env, const std::string& temp_root) {
    auto home = env.get("HOME");
    if (!home || home->empty()) return (fs::path(temp_root) / kCacheBelowTemp).string();
    return (fs::path(*home) / kCacheBelowHome).string();
}

std::string cache_dir() {
    return cache_dir(korvel_core::Environment::process(), korvel_core::user_temp_dir());
}

Result<std::string> path_below(const std::string& folder, const std::string& phone_path) {
    if (phone_path.find('\0') != std::string::npos || has_dot_dot_component(phone_path))
        return Error(
            strf("Won't copy “%s” to this computer: its path leaves the folder it belongs in",
                 phone_path.c_str()));
    size_t first = phone_path.find_first_not_of('/');
    if (first == std::string::npos)
        return Error(
            strf("Won't copy “%s” to this computer: it names no file", phone_path.c_str()));
    return (fs::path(folder) / phone_path.substr(first)).string();
}

Result<std::string> cache_file(const std::string& cache, const std::string& phone_path) {
    return path_below(cache, phone_path);
}

Result<std::string> download_destination(const std::string& folder, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return Error(strf("Won't save “%s”: it is not a usable file name", name.c_str()));
    return (fs::path(folder) / name).string();
}

bool cached_copy_reusable(const std::string& local, uint64_t size,
                          std::optional<int64_t> modified) {
    if (size == 0) return false;
    struct stat st {};
    if (::lstat(local.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) return false;
    return !modified || (st.st_mtim.tv_sec == *modified && st.st_mtim.tv_nsec == 0);
}

Status stamp_modified(const std::string& local, int64_t modified) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modified), 0}};
    if (::utimensat(AT_FDCWD, local.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return errno_error("utimensat " + local);
    return {};
}

Status write_into_place(const std::string& dest,
                        const std::function<Status(const std::string& temp)>& write) {
    KTRY(korvel_core::check_replaceable(dest));
    auto temp = create_temp_beside(dest);
    if (!temp.ok()) return std::move(temp).error();
    Status done = write(*temp);
    if (done.ok()) done = drop_execute_bits(*temp);
    if (done.ok() && ::rename(temp->c_str(), dest.c_str()) != 0)
        done = errno_error("rename to " + dest);
    if (done.ok()) return done;
    ::unlink(temp->c_str());
    return naming(done.error(), *temp, dest);
}

}  // namespace korvel
