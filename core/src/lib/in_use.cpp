#include "lib/in_use.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/unique_fd.hpp"

namespace korvel_core {
namespace {

bool ours_and_regular(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool mark_in_use(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    return errno != EWOULDBLOCK;
}

bool remove_if_abandoned(int folder_fd, const std::string& name,
                         std::span<const std::string> companions) {
    // Never through a link, and never waiting on a pipe put under the name.
    UniqueFd file(
        ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !ours_and_regular(st)) return false;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
    // The writer may have finished (renamed it away) and another file taken
    // the name meanwhile.
    struct stat now {};
    if (::fstatat(folder_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, now))
        return false;
    for (const std::string& companion : companions) {
        struct stat c {};
        if (::fstatat(folder_fd, companion.c_str(), &c, AT_SYMLINK_NOFOLLOW) == 0 &&
            ours_and_regular(c))
            (void)::unlinkat(folder_fd, companion.c_str(), 0);
    }
    return ::unlinkat(folder_fd, name.c_str(), 0) == 0;
}

}  // namespace korvel_core
