/*
 * Splits slash-separated paths into last component, parent and extension, each taken from a
 * standardized copy.
 */
#include "finder/platform/paths.hpp"

namespace fp {
namespace {

// Slashes collapsed and a trailing one dropped ("/" stays).
std::string standardized(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        // Skips a slash only when it follows another, so "a//b/" becomes "a/b/" and then "a/b".
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

std::string lastPathComponent(std::string_view path) {
    std::string p = standardized(path);
    // The root has no component to split off and stays "/".
    if (p == "/") return p;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string deletingLastPathComponent(std::string_view path) {
    std::string p = standardized(path);
    if (p == "/") return p;
    size_t slash = p.rfind('/');
    // A bare name such as "file.txt" has an empty parent.
    if (slash == std::string::npos) return "";
    // "/usr" has its slash at index 0 and gives "/".
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string pathExtension(std::string_view path) {
    std::string name = lastPathComponent(path);
    size_t dot = name.rfind('.');
    // A leading dot (".profile") or a trailing one ("a.") yields no extension; "a.tar.gz" gives
    // "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot + 1);
}

}  // namespace fp
