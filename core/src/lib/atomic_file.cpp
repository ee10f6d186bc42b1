#include "lib/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

namespace korvel_core {
namespace {

// A file name is at most 255 bytes; the dot and ".korvel-XXXXXX" take 15.
constexpr size_t MAX_NAME_PART = 255 - 15;

// The destination's name cut to fit, never inside a UTF-8 sequence.
std::string name_part(const std::string& destination) {
    size_t slash = destination.rfind('/');
    std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
    if (name.size() > MAX_NAME_PART) {
        size_t cut = MAX_NAME_PART;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

std::string folder_prefix(const std::string& destination) {
    size_t slash = destination.rfind('/');
    return slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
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

// What the finished file's permissions should be: those of the regular file
// it replaces, else those of any newly created file.
mode_t final_mode(const std::string& destination) {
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

Result<AtomicFile> AtomicFile::create(const std::string& destination) {
    KTRY(check_replaceable(destination));
    std::string pattern =
        folder_prefix(destination) + "." + name_part(destination) + ".korvel-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600: never an existing
    // file, never through a symbolic link.
    int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return errno_error("create " + destination);
    return AtomicFile(UniqueFd(fd), std::string(buffer.data()), destination);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      temp_(std::exchange(other.temp_, std::string())),
      destination_(std::move(other.destination_)) {}

AtomicFile::~AtomicFile() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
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
    if (done.ok()) {
        temp_.clear();
        return done;
    }
    fd_.reset();
    ::unlink(temp_.c_str());
    temp_.clear();
    return done;
}

Status AtomicFile::commit_steps() {
    mode_t mode = final_mode(destination_);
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

}  // namespace korvel_core
