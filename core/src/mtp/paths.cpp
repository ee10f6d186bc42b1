#include "mtp/paths.hpp"

#include <cstring>

namespace korvel_core::mtp {
namespace {

std::string trim_slashes(const std::string& s) {
    size_t begin = s.find_first_not_of('/');
    if (begin == std::string::npos) return {};
    size_t end = s.find_last_not_of('/');
    return s.substr(begin, end - begin + 1);
}

}  // namespace

std::string normalize(const std::string& path) {
    std::string p = trim_slashes(path);
    if (p == "sdcard") {
        p.clear();
    } else if (p.rfind("sdcard/", 0) == 0) {
        p = trim_slashes(p.substr(6));
    }
    return p.empty() ? p : "/" + p;
}

Result<std::string> file_name(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return Error("invalid path " + path);
    size_t slash = path.rfind('/', end);
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end + 1 - begin);
}

std::string upload_name_for(const std::string& name) {
    return UPLOAD_PREFIX + name;
}

bool is_upload_leftover(const std::string& name) {
    return name.size() > std::strlen(UPLOAD_PREFIX) && name.rfind(UPLOAD_PREFIX, 0) == 0;
}

std::string kept_name_for(const std::string& name) {
    return KEPT_PREFIX + name;
}

std::optional<std::string> kept_copy_of(const std::string& name) {
    if (name.size() <= std::strlen(KEPT_PREFIX) || name.rfind(KEPT_PREFIX, 0) != 0)
        return std::nullopt;
    return name.substr(std::strlen(KEPT_PREFIX));
}

}  // namespace korvel_core::mtp
