#include "finder/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/atomic_file.hpp"
#include "lib/unique_fd.hpp"

namespace fp {
namespace {

using korvel_core::UniqueFd;

// Files in the app-group container are put there by others (the agent, or
// anyone who can write there): a FIFO opened for reading waits for a writer,
// and a device may wait for its hardware. Anything but a regular file is
// refused before the open; the open never waits, in case the file was
// replaced meanwhile, and the type is checked again on what was opened.
UniqueFd openRegular(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
    return fd;
}

}  // namespace

bool writeAtomically(const std::string& path, std::string_view bytes) {
    // The temporary file's leading dot keeps it out of any reader's view of
    // finished files (the agent takes only "<UUID>.json").
    // Requests and baselines are worth nothing after a restart: no waiting
    // for the disk.
    return korvel_core::write_file_atomically(path, bytes, korvel_core::AtomicFile::Access::Private,
                                              korvel_core::AtomicFile::Durability::Unsynced)
        .ok();
}

std::optional<std::string> readFile(const std::string& path) {
    UniqueFd fd = openRegular(path);
    if (!fd.valid()) return std::nullopt;
    auto content = korvel_core::read_all(fd.get());
    if (!content.ok()) return std::nullopt;
    return std::move(content).value();
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

void createFolders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        ::mkdir(path.substr(0, i).c_str(), 0700);
    }
}

bool copyFile(const std::string& from, const std::string& to) {
    UniqueFd in = openRegular(from);
    if (!in.valid()) return false;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return false;
    bool ok = korvel_core::copy_all(in.get(), out.get()).ok();
    ok = out.close().ok() && ok;
    if (!ok) ::unlink(to.c_str());
    return ok;
}

std::optional<int64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

std::optional<std::string> resolvedPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out = real;
    std::free(real);
    return out;
}

}  // namespace fp
