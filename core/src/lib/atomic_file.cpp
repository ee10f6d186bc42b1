#include "lib/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

#include "lib/fd_io.hpp"
#include "lib/in_use.hpp"

namespace korvel_core {
namespace {

constexpr std::string_view kTempMark = ".korvel-tmp-";
// What the temporary name of a file that another writer fills ends in.
constexpr std::string_view kWriterSuffix = ".part";
// mkostemp's unique part: six letters or digits.
constexpr size_t kUniqueChars = 6;
// A process id takes at most 10 digits.
constexpr size_t kMaxPidDigits = 10;
// A file name is at most 255 bytes; the leading dot, the mark, the process
// id, its dash, the unique part and the writer's suffix take the rest.
constexpr size_t kMaxNamePart =
    255 - 1 - kTempMark.size() - kMaxPidDigits - 1 - kUniqueChars - kWriterSuffix.size();
// Tries at a temporary name, each lost only to a sweep of another process
// that took the new file in the moment before we marked it.
constexpr int kMaxCreateTries = 100;
// Only the permission bits pass from a replaced file to its successor.
constexpr mode_t kPermissionBits = 0777;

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
    if (::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & kPermissionBits;
    return 0666 & ~current_umask();
}

// Makes a rename in `folder` last: a rename that the journal has not written
// is undone by a power cut.
Status sync_folder(const std::string& folder, const FileCalls& calls) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno_error("open " + folder);
    // EINVAL: a file system that cannot sync a folder, and has no need to.
    if (calls.fsync(dir.get()) != 0 && errno != EINVAL) return errno_error("sync " + folder);
    return {};
}

// The temporary file the name in `pattern` gives, created and marked in use.
// A sweep that took it in the moment between is left to remove it.
// Errors are "{what}: {system error}".
Status create_marked(std::vector<char>& pattern, UniqueFd& fd, UniqueFd& mark,
                     const std::string& what) {
    std::vector<char> start = pattern;
    for (int i = 0; i < kMaxCreateTries; ++i) {
        pattern = start;
        // mkostemp opens with O_CREAT | O_EXCL and mode 0600: never an
        // existing file, never through a symbolic link.
        fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd.valid()) return errno_error(what);
        if (!mark_in_use(fd.get())) continue;
        struct stat ours {};
        struct stat named {};
        if (::fstat(fd.get(), &ours) != 0 || ::lstat(pattern.data(), &named) != 0 ||
            ours.st_ino != named.st_ino || ours.st_dev != named.st_dev)
            continue;
        mark.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!mark.valid()) {
            int err = errno;
            ::unlink(pattern.data());
            return errno_error(what, err);
        }
        return {};
    }
    return errno_error(what, EEXIST);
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
    while (dirent* d = ::readdir(dir)) {
        std::optional<pid_t> owner = temporary_owner(d->d_name);
        // Our own are in use, or about to be committed or removed by us.
        if (!owner || *owner == ::getpid()) continue;
        const std::string name = d->d_name;
        const std::string companions[] = {name + std::string(kWriterSuffix)};
        if (remove_if_abandoned(::dirfd(dir), name, companions)) ++removed;
    }
    ::closedir(dir);
    return removed;
}

const FileCalls& system_file_calls() {
    static const FileCalls calls = {
        ::write, ::fchmod, ::fsync, ::close, ::rename,
    };
    return calls;
}

Result<AtomicFile> AtomicFile::create(const std::string& destination, Access access,
                                      Durability durability, const FileCalls& calls) {
    if (file_name_of(destination).empty())
        return Error("“" + destination + "” names no file").with_context("create " + destination);
    KTRY(check_replaceable(destination));
    sweep_orphaned_temporaries(folder_of(destination));
    std::string pattern = folder_prefix(destination) + "." + name_part(destination) +
                          std::string(kTempMark) + std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    UniqueFd fd, mark;
    KTRY(create_marked(buffer, fd, mark, "create " + destination));
    return AtomicFile(std::move(fd), std::move(mark), std::string(buffer.data()), destination,
                      access, durability, calls);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      mark_(std::move(other.mark_)),
      temp_(std::exchange(other.temp_, std::string())),
      writer_path_(std::exchange(other.writer_path_, std::string())),
      destination_(std::move(other.destination_)),
      access_(other.access_),
      durability_(other.durability_),
      calls_(other.calls_) {}

AtomicFile::~AtomicFile() {
    fd_.reset();
    remove_temporaries();
}

// The writer's file first: our temporary file, marked in use until it goes,
// stands for it.
void AtomicFile::remove_temporaries() {
    if (!writer_path_.empty()) ::unlink(writer_path_.c_str());
    if (!temp_.empty()) ::unlink(temp_.c_str());
    writer_path_.clear();
    temp_.clear();
    mark_.reset();
}

Status AtomicFile::write(std::span<const uint8_t> bytes) {
    return write_fully(fd_.get(), bytes, "write " + destination_, calls_->write);
}

const std::string& AtomicFile::hand_to_writer() {
    writer_path_ = temp_ + std::string(kWriterSuffix);
    return writer_path_;
}

Status AtomicFile::truncate() {
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
        return errno_error("write " + destination_);
    return {};
}

Result<uint64_t> AtomicFile::size() const {
    struct stat st {};
    int rc = writer_path_.empty() ? ::fstat(fd_.get(), &st) : ::lstat(writer_path_.c_str(), &st);
    if (rc != 0) return errno_error("read " + destination_);
    return static_cast<uint64_t>(st.st_size);
}

Status AtomicFile::commit() {
    Status done = commit_steps();
    if (done.ok() && writer_path_.empty()) temp_.clear();
    // After a writer's file took the destination's place, only our mark is
    // left; its name no longer names anything else.
    if (done.ok()) writer_path_.clear();
    fd_.reset();
    remove_temporaries();
    return done;
}

Status AtomicFile::commit_steps() {
    if (writer_path_.empty()) return finish(fd_.release(), temp_);
    // Filled by another writer through its path: look at what is there now,
    // never follow a link put in its place, never wait on a pipe, and take
    // no file of another user's.
    UniqueFd filled(::open(writer_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!filled.valid()) return errno_error("save " + destination_);
    struct stat st {};
    if (::fstat(filled.get(), &st) != 0) return errno_error("save " + destination_);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return Error("what was written for it is not a file of this user's")
            .with_context("save " + destination_);
    return finish(filled.release(), writer_path_);
}

// Permissions, data, close, rename, folder: the data and the mode are on the
// disk before the name points at them, and the name is before we say so.
Status AtomicFile::finish(int fd, const std::string& from) {
    UniqueFd file(fd);
    const std::string saving = "save " + destination_;
    if (calls_->fchmod(file.get(), final_mode(destination_, access_)) != 0)
        return errno_error(saving);
    if (durability_ == Durability::Synced && calls_->fsync(file.get()) != 0)
        return errno_error(saving);
    // Some file systems first report a failed write on close. A close
    // interrupted by a signal has closed the descriptor all the same.
    if (calls_->close(file.release()) != 0 && errno != EINTR) return errno_error(saving);
    if (calls_->rename(from.c_str(), destination_.c_str()) != 0) return errno_error(saving);
    if (durability_ == Durability::Synced)
        KTRY_CTX(sync_folder(folder_of(destination_), *calls_), saving);
    return {};
}

Status write_file_atomically(const std::string& destination, std::string_view bytes,
                             AtomicFile::Access access, AtomicFile::Durability durability) {
    AtomicFile file = KTRY(AtomicFile::create(destination, access, durability));
    KTRY(file.write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    return file.commit();
}

}  // namespace korvel_core
