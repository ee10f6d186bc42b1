/*
 * Implements per-user named notifications as counter files in one private folder. post opens or
 * creates the name's file, takes an exclusive flock and writes the stored 8-byte little-endian
 * count plus one; check reads it under a shared flock and compares it with the value its token saw
 * last. Tokens map to file paths in registrations_ under mutex_, which is not held during file
 * I/O, so check looks its token up again afterwards and fails if cancel removed it meanwhile.
 * notify_file_name turns any name into a single file name, and counter_path checks that the folder
 * is private before every use.
 */
#include "platform/system/notify.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/temp_dir.hpp"
#include "lib/unique_fd.hpp"

namespace korvel_core::sys {
namespace {

constexpr size_t kMaxFileName = 200;
// What is kept of a long encoded name before its hash, so that a listing of
// the folder still shows whose counter it is.
constexpr size_t kLongNamePrefix = 160;

bool is_plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// 64-bit FNV-1a over the raw bytes of the name, used only to tell apart long names that share
// their first 160 encoded bytes.
uint64_t fnv1a64(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// A file shorter than 8 bytes (just created, or never posted) counts as 0.
Result<uint64_t> read_counter(int fd, const std::string& path) {
    unsigned char b[8] = {};
    ssize_t n = ::pread(fd, b, sizeof b, 0);
    if (n < 0) return errno_error("read " + path);
    // A missing file is handled by the caller; here a short read, such as a file just created by
    // open, counts as 0.
    if (n < static_cast<ssize_t>(sizeof b)) return uint64_t{0};
    uint64_t v = 0;
    // Little-endian: b[0] is the lowest byte, so the bytes 01 00 00 00 00 00 00 00 read as 1.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

}  // namespace

std::string notify_file_name(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        // A leading dot is encoded too, so no name becomes ".", ".." or a
        // hidden file.
        if (is_plain(c) && !(i == 0 && c == '.')) {
            out += static_cast<char>(c);
        } else {
            // Each byte becomes % and two uppercase hex digits, so a space becomes "%20" and a
            // leading dot "%2E".
            out += strf("%%%02X", c);
        }
    }
    if (out.size() <= kMaxFileName) return out;
    // Example: when out[159] is '%' the escape would keep only its '%', so the cut moves to 159;
    // when out[158] is '%' it would keep '%' and one digit, so the cut moves to 158. A hashed name
    // is at most 160 + 17 = 177 bytes.
    size_t cut = kLongNamePrefix;
    // Never split a %XX escape.
    if (out[cut - 1] == '%')
        cut -= 1;
    else if (out[cut - 2] == '%')
        cut -= 2;
    // "~" never appears in a plain encoding, so a hashed name cannot equal one.
    return out.substr(0, cut) + strf("~%016llx", static_cast<unsigned long long>(fnv1a64(name)));
}

std::string notify_folder(const Environment& env, const std::string& temp_folder) {
    std::string runtime = env.get("XDG_RUNTIME_DIR").value_or("");
    // Only an absolute path without a NUL byte is used; trailing slashes are trimmed, but a lone
    // "/" is kept.
    if (!runtime.empty() && runtime.front() == '/' && runtime.find('\0') == std::string::npos) {
        while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
        return runtime + "/korvel/notify";
    }
    return temp_folder + "/notify";
}

bool make_private_folder(const std::string& path, uid_t uid) {
    // EEXIST is accepted so an existing folder is reused; mkdir does not change an existing
    // folder's mode, hence the checks that follow.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow a link, so a link in the folder's place fails the S_ISDIR test.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

Notify& Notify::system() {
    static Notify* notify =
        new FileNotify(notify_folder(Environment::process(), user_temp_dir()));  // never destroyed
    return *notify;
}

Result<std::string> FileNotify::counter_path(const std::string& name) {
    if (name.empty()) return errorf("empty notification name");
    std::string parent = folder_.substr(0, folder_.find_last_of('/'));
    // The result is ignored: only the check of folder_ itself decides whether the call goes on.
    if (!parent.empty()) make_private_folder(parent, ::getuid());
    if (!make_private_folder(folder_, ::getuid()))
        return errorf("notification folder %s is not private to this user", folder_.c_str());
    return folder_ + "/" + notify_file_name(name);
}

Status FileNotify::post(const std::string& name) {
    std::string path = KTRY(counter_path(name));
    // O_NOFOLLOW makes the open fail when the counter's own name is a link; the descriptor is
    // closed by UniqueFd, which also drops the flock.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno_error("open " + path);
    // Posts from several processes at once must each count.
    if (::flock(fd.get(), LOCK_EX) != 0) return errno_error("lock " + path);
    uint64_t v = KTRY(read_counter(fd.get(), path)) + 1;
    unsigned char b[8];
    // Written least significant byte first, the layout read_counter expects.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    if (::pwrite(fd.get(), b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
        return errno_error("write " + path);
    return {};
}

Result<int32_t> FileNotify::register_check(const std::string& name) {
    std::string path = KTRY(counter_path(name));
    std::lock_guard lock(mutex_);
    // Tokens start at 1 and only grow, so a cancelled token's number is not handed out again.
    int32_t token = next_token_++;
    registrations_.emplace(token, Registration{std::move(path), std::nullopt});
    return token;
}

Result<bool> FileNotify::check(int32_t token) {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        auto it = registrations_.find(token);
        if (it == registrations_.end()) return errorf("unknown notification token %d", token);
        path = it->second.path;
    }
    uint64_t value = 0;
    // A name never posted has no file yet; ENOENT leaves value at 0 rather than failing.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
        if (::flock(fd.get(), LOCK_SH) != 0) return errno_error("lock " + path);
        value = KTRY(read_counter(fd.get(), path));
    } else if (errno != ENOENT) {
        return errno_error("open " + path);
    }
    std::lock_guard lock(mutex_);
    auto it = registrations_.find(token);
    if (it == registrations_.end()) return errorf("unknown notification token %d", token);
    // An empty seen makes the first check after register_check answer true whatever the counter
    // holds.
    bool moved = !it->second.seen || *it->second.seen != value;
    it->second.seen = value;
    return moved;
}

void FileNotify::cancel(int32_t token) {
    std::lock_guard lock(mutex_);
    registrations_.erase(token);
}

}  // namespace korvel_core::sys
