#include "lib/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "lib/fd_io.hpp"

namespace korvel_core {
namespace {

constexpr std::string_view kTempMark = ".korvel-tmp-";
// mkostemp's unique part: six letters or digits.
constexpr size_t kUniqueChars = 6;
// A process id takes at most 10 digits.
constexpr size_t kMaxPidDigits = 10;
// A file name is at most 255 bytes; the leading dot, the mark, the process
// id, its dash and the unique part take the rest.
constexpr size_t kMaxNamePart = 255 - 1 - kTempMark.size() - kMaxPidDigits - 1 - kUniqueChars;

std::string file_name_of(const std::string& destination) {
    size_t slash = destination.rfind('/');
    return slash == std::string::npos ? destination : destination.substr(slash + 1);
}

// The destination's name cut to fit, never inside a UTF-8 sequence.
std::string name_part(const std::string& destination) {
    std::string name = file_name_of(destination);
    if (name.size() > kMaxNamePart) {
        size_t cut = kMaxNamePart;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

std::string folder_prefix(const std::string& destination) {
    size_t slash = destination.rfind('/');
    return slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
}

std::string folder_of(const std::string& destination) {
    size_t slash = destination.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return destination.substr(0, slash);
}

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether process `pid` is gone. One we may not signal (another user's) is
// alive.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The process's umask, read without changing it: umask() itself would set it
// for every thread of the process for a moment.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    return 022;
}

// What the finished file's permissions should be.
mode_t final_mode(const std::string& destination, AtomicFile::Access access) {
    if (access == AtomicFile::Access::Private) return 0600;
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return 0666 & ~current_umask();
}

}  // namespace

Status check_replaceable(const std::string& destination) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) &&
        !S_ISDIR(st.st_mode))
        return Error("“" + destination + "” is not a regular file");
    return {};
}

std::optional<pid_t> temporary_owner(std::string_view file_name) {
    size_t mark = file_name.rfind(kTempMark);
    // A dot and at least one byte of the name come first.
    if (mark == std::string_view::npos || mark < 2 || file_name[0] != '.') return std::nullopt;
    std::string_view tail = file_name.substr(mark + kTempMark.size());
    size_t dash = tail.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > kMaxPidDigits) return std::nullopt;
    std::string_view digits = tail.substr(0, dash);
    std::string_view unique = tail.substr(dash + 1);
    if (unique.size() != kUniqueChars) return std::nullopt;
    for (char c : unique)
        if (!is_alnum(c)) return std::nullopt;
    uint64_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

int sweep_orphaned_temporaries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    uid_t me = ::geteuid();
    while (dirent* d = ::readdir(dir)) {
        std::optional<pid_t> owner = temporary_owner(d->d_name);
        if (!owner || *owner == ::getpid() || !process_gone(*owner)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        if (::unlinkat(::dirfd(dir), d->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

namespace {

// The temporary files of AtomicFiles alive now, by path. Never destroyed:
// workers may still finish a file while the process exits.
struct Unfinished {
    std::mutex mutex;
    std::set<std::string> paths;
};
Unfinished& unfinished() {
    static Unfinished* set = new Unfinished;
    return *set;
}
void forget(const std::string& temp) {
    std::lock_guard lock(unfinished().mutex);
    unfinished().paths.erase(temp);
}

}  // namespace

int remove_unfinished_temporaries() {
    std::lock_guard lock(unfinished().mutex);
    int removed = 0;
    for (const std::string& temp : unfinished().paths) removed += ::unlink(temp.c_str()) == 0;
    unfinished().paths.clear();
    return removed;
}

Result<AtomicFile> AtomicFile::create(const std::string& destination, Access access) {
    if (file_name_of(destination).empty())
        return Error("“" + destination + "” names no file").with_context("create " + destination);
    KTRY(check_replaceable(destination));
    sweep_orphaned_temporaries(folder_of(destination));
    std::string pattern = folder_prefix(destination) + "." + name_part(destination) +
                          std::string(kTempMark) + std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600: never an existing
    // file, never through a symbolic link.
    int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return errno_error("create " + destination);
    {
        std::lock_guard lock(unfinished().mutex);
        unfinished().paths.insert(buffer.data());
    }
    return AtomicFile(UniqueFd(fd), std::string(buffer.data()), destination, access);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      temp_(std::exchange(other.temp_, std::string())),
      destination_(std::move(other.destination_)),
      access_(other.access_) {}

AtomicFile::~AtomicFile() {
    fd_.reset();
    if (temp_.empty()) return;
    ::unlink(temp_.c_str());
    forget(temp_);
}

Status AtomicFile::write(std::span<const uint8_t> bytes) {
    return write_fully(fd_.get(), bytes, "write " + destination_);
}

Status AtomicFile::truncate() {
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
        return errno_error("write " + destination_);
    return {};
}

Result<uint64_t> AtomicFile::size() const {
    struct stat st {};
    int rc = fd_.valid() ? ::fstat(fd_.get(), &st) : ::lstat(temp_.c_str(), &st);
    if (rc != 0) return errno_error("read " + destination_);
    return static_cast<uint64_t>(st.st_size);
}

Status AtomicFile::commit() {
    Status done = commit_steps();
    if (!done.ok()) {
        fd_.reset();
        ::unlink(temp_.c_str());
    }
    forget(temp_);
    temp_.clear();
    return done;
}

Status AtomicFile::commit_steps() {
    mode_t mode = final_mode(destination_, access_);
    if (fd_.valid()) {
        if (::fchmod(fd_.get(), mode) != 0) return errno_error("save " + destination_);
        // Some file systems first report a failed write on close.
        KTRY_CTX(fd_.close(), "save " + destination_);
    } else {
        // Filled by another writer through its path: look at what is there
        // now, and never follow a link put in its place.
        UniqueFd filled(::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!filled.valid() || ::fchmod(filled.get(), mode) != 0)
            return errno_error("save " + destination_);
    }
    if (::rename(temp_.c_str(), destination_.c_str()) != 0)
        return errno_error("save " + destination_);
    return {};
}

Status write_file_atomically(const std::string& destination, std::string_view bytes,
                             AtomicFile::Access access) {
    AtomicFile file = KTRY(AtomicFile::create(destination, access));
    KTRY(file.write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    return file.commit();
}

Status copy_file_atomically(int in, const std::string& destination, AtomicFile::Access access) {
    AtomicFile file = KTRY(AtomicFile::create(destination, access));
    KTRY(copy_all(in, file.fd(), "read the file for " + destination, "write " + destination));
    return file.commit();
}

}  // namespace korvel_core
