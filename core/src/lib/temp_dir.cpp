#include "lib/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace korvel_core {
namespace {

bool is_private_folder(const std::string& path, unsigned uid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

}  // namespace

std::string resolve_user_temp_dir(const Environment& env, unsigned uid) {
    std::string base = env.get("TMPDIR").value_or("");
    // A relative or missing TMPDIR would scatter our private files wherever
    // the process happens to run; /tmp is always there.
    struct stat base_st {};
    if (base.empty() || base[0] != '/' || ::stat(base.c_str(), &base_st) != 0 ||
        !S_ISDIR(base_st.st_mode))
        base = "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();

    std::string dir = base + "/korvel-" + std::to_string(uid);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // fall through to the check, which fails, and so to mkdtemp
    }
    if (is_private_folder(dir, uid)) return dir;

    // Someone else made the name first, or it is a symlink or too open:
    // never use it, and never change it.
    std::string templ = base + "/korvel-" + std::to_string(uid) + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) return std::string(buf.data());
    return base;
}

const std::string& user_temp_dir() {
    static const std::string* dir =
        new std::string(resolve_user_temp_dir(Environment::process(), ::getuid()));
    return *dir;
}

int create_private_file(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace korvel_core
