#include "adb/commands.hpp"

namespace korvel_core::adb {
namespace {

std::string_view without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::string with_one_trailing_slash(std::string_view path) {
    std::string out(without_trailing_slashes(path));
    out += '/';
    return out;
}

}  // namespace

std::string squote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string listing_folder(std::string_view path) {
    if (path == "/") return "/";
    return with_one_trailing_slash(path);
}

std::string list_command(std::string_view path) {
    return "ls -lA -- " + squote(listing_folder(path));
}

std::string delete_command(std::string_view path, bool is_dir) {
    return std::string("rm ") + (is_dir ? "-rf" : "-f") + " -- " + squote(path);
}

std::string mkdir_command(std::string_view path) {
    return "mkdir -p -- " + squote(path);
}

std::string rename_command(std::string_view from, std::string_view to) {
    const std::string a = squote(from), b = squote(to);
    return "if { [ -e " + b + " ] || [ -L " + b + " ]; } && ! [ " + a + " -ef " + b +
           " ]; then echo '" + std::string(kRenameTaken) + "'; else mv -- " + a + " " + b + "; fi";
}

std::optional<std::string> upload_temp_path(std::string_view remote) {
    size_t slash = remote.rfind('/');
    std::string_view name = slash == std::string_view::npos ? remote : remote.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string folder(slash == std::string_view::npos ? std::string_view()
                                                       : remote.substr(0, slash + 1));
    return folder + std::string(kUploadPrefix) + std::string(name);
}

bool is_upload_temp(std::string_view name) {
    return name.size() > kUploadPrefix.size() && name.starts_with(kUploadPrefix);
}

std::string finish_push_command(std::string_view temp, std::string_view remote, uint64_t size) {
    const std::string t = squote(temp), r = squote(remote);
    return "if [ -d " + r + " ]; then echo '" + std::string(kPushOntoFolder) +
           "'; elif [ \"$(stat -c %s -- " + t + ")\" != " + std::to_string(size) +
           " ]; then echo '" + std::string(kPushIncomplete) + "'; else mv -f -- " + t + " " + r +
           "; fi";
}

std::string remove_files_command(const std::vector<std::string>& paths) {
    std::string command = "rm -f --";
    for (const auto& p : paths) command += " " + squote(p);
    return command;
}

std::string search_folder(std::string_view root) {
    return with_one_trailing_slash(root);
}

// The start folder always ends in "/", so even a root beginning with "-"
// cannot be read by `find` as one of its own predicates.
std::string find_command(std::string_view root, std::string_view query) {
    std::string pattern = "*" + std::string(query) + "*";
    return "find " + squote(search_folder(root)) + " -iname " + squote(pattern) +
           " -exec ls -dp -- {} + 2>/dev/null; echo";
}

uint64_t head_block_count(uint64_t max_bytes) {
    uint64_t count = max_bytes / kHeadBlockSize + (max_bytes % kHeadBlockSize != 0 ? 1 : 0);
    return count == 0 ? 1 : count;
}

std::string head_command(std::string_view remote, uint64_t max_bytes) {
    // Concatenated rather than formatted: a NUL in the path must reach the
    // process start, which refuses it, instead of silently cutting the path.
    // Globbing is off for the unquoted complaint, which is only split into
    // words so its line breaks cannot end the status line early.
    return "{ e=$(dd if=" + squote(remote) + " bs=" + std::to_string(kHeadBlockSize) +
           " count=" + std::to_string(head_block_count(max_bytes)) +
           " 2>&1 >&3 3>&-); s=$?; } 3>&1; set -f; printf '\\n%s ' \"$s\"; printf '%s ' $e; echo";
}

}  // namespace korvel_core::adb
