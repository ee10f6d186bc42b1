#include "ipc/staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib/atomic_file.hpp"
#include "lib/temp_dir.hpp"
#include "lib/unique_fd.hpp"

namespace korvel_core::ipc {
namespace {

std::atomic<uint64_t> STAGING_COUNTER{0};

// A bound on skipped names, so a folder that answers EEXIST to everything
// cannot hold a worker forever.
constexpr int kMaxTakenNames = 1000;

std::string folder_of(const std::string& path, const char* none) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return none;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Opens a new private file named by `next_name` until one is free. Errors
// are "{what}: {system error}": the names are ours, nobody knows them.
template <class NextName>
Result<std::string> create_unique(NextName next_name, UniqueFd& file, const std::string& what) {
    for (int i = 0; i < kMaxTakenNames; ++i) {
        std::string path = next_name();
        file.reset(create_private_file(path));
        if (file.valid()) return path;
        if (errno != EEXIST) return errno_error(what);
    }
    return errno_error(what, EEXIST);
}

}  // namespace

std::string staging_path(const std::string& socket_path) {
    uint64_t n = STAGING_COUNTER.fetch_add(1, std::memory_order_relaxed);
    return strf("%s/korvel-transfer-%d-%llu", folder_of(socket_path, "/tmp").c_str(),
                static_cast<int>(::getpid()), static_cast<unsigned long long>(n));
}

Result<std::string> create_staging_file(const std::string& socket_path) {
    UniqueFd file;
    return create_unique([&] { return staging_path(socket_path); }, file,
                         "create a transfer file in " + folder_of(socket_path, "/tmp"));
}

Status move_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    // Another file system, as a rule; the rename's own error says nothing the
    // copy's would not.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return errno_error("open the transfer file for " + to);
    KTRY(copy_file_atomically(in.get(), to));
    ::unlink(from.c_str());
    return {};
}

Status copy_to_staging(const std::string& from, const std::string& to) {
    auto copy = [&]() -> Status {
        UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) return errno_error("open " + from);
        const std::string staged = "write the transfer file for " + from;
        UniqueFd out(::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (out.get() < 0) return errno_error(staged);
        KTRY(copy_all(in.get(), out.get(), "read " + from, staged));
        return out.close().context(staged);
    };
    return copy();
}

}  // namespace korvel_core::ipc
