/*
 * Turns phone paths into path-cache keys and picks names out of them, working on slashes alone,
 * never asking the phone.
 */
#include "mtp/paths.hpp"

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
        // substr(6) keeps the slash after "sdcard", which the trim then drops: "/sdcard/DCIM/"
        // trims to "sdcard/DCIM", becomes "/DCIM", trims to "DCIM" and returns "/DCIM".
        p = trim_slashes(p.substr(6));
    }
    return p.empty() ? p : "/" + p;
}

Result<std::string> file_name(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    // An empty or all-slash path has no component to return.
    if (end == std::string::npos) return Error("invalid path " + path);
    size_t slash = path.rfind('/', end);
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end + 1 - begin);
}

std::string quoted(const std::string& name) {
    return "“" + name + "”";
}

}  // namespace korvel_core::mtp
