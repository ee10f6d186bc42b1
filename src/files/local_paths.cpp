/*
 * Turns the environment and names taken from the phone into local paths, and uses file status to
 * decide whether a cached copy can be opened again. The path builders work on strings alone. Two
 * helpers screen a phone path before path_below strips its leading slashes and joins it below a
 * folder. cache_file reuses that check, while download_destination applies a stricter single-name
 * check. stamp_modified writes the phone's time in whole seconds, and cached_copy_reusable later
 * compares exactly that.
 */
#include "src/files/local_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "lib/temp_dir.hpp"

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

// Walks each '/'-separated component. Because start may reach size(), a trailing empty component
// is visited too. "/x/.." gives "", "x", ".." and returns true, while "a..b" and "..." return
// false.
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

// "a/" and "a/." name the folder "a" itself, not an entry inside it; joined
// below a folder they would name that folder, never a file.
bool names_its_folder(const std::string& path) {
    // With no slash in the path, the whole path is its last component.
    size_t slash = path.rfind('/');
    std::string_view last =
        std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    return last.empty() || last == ".";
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
    auto leaves = [&] {
        return Error(
            strf("Won't copy “%s” to this computer: its path leaves the folder it belongs in",
                 phone_path.c_str()));
    };
    if (phone_path.find('\0') != std::string::npos || has_dot_dot_component(phone_path))
        return leaves();
    // first skips the leading slashes: "/sdcard/a" joins as "sdcard/a", while "///" leaves nothing
    // and names no file.
    size_t first = phone_path.find_first_not_of('/');
    if (first == std::string::npos)
        return Error(
            strf("Won't copy “%s” to this computer: it names no file", phone_path.c_str()));
    // The path still holds its slashes here, which is harmless since an all-slash path has already
    // returned.
    if (names_its_folder(phone_path)) return leaves();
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
    // lstat rather than stat, so a link is judged as itself and fails the regular-file test.
    if (::lstat(local.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) return false;
    // The nanoseconds must be 0, as stamp_modified leaves them; a copy with a sub-second time is
    // pulled again.
    return !modified || (st.st_mtim.tv_sec == *modified && st.st_mtim.tv_nsec == 0);
}

Status stamp_modified(const std::string& local, int64_t modified) {
    // The first entry is the access time, left untouched by UTIME_OMIT; the second sets the
    // modification time. AT_SYMLINK_NOFOLLOW stamps a link itself, matching the lstat above.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modified), 0}};
    if (::utimensat(AT_FDCWD, local.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return errno_error("utimensat " + local);
    return {};
}

}  // namespace korvel
