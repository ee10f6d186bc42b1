#include "adb/commands.hpp"

#include <atomic>
#include <random>

namespace korvel_core::adb {
namespace {

// The marker as the phone's shell prints it.
std::string echo(std::string_view message) {
    return "echo " + squote(message);
}

std::string echo_done() {
    return echo(kDoneMarker);
}

std::string hex64(uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(kUploadTokenDigits, '0');
    for (size_t i = kUploadTokenDigits; i-- > 0; value >>= 4) out[i] = kDigits[value & 0xF];
    return out;
}

// A full-avalanche mix of a 64-bit value (splitmix64's finaliser).
uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// FNV-1a over the bytes, mixed: a stable digest that names a long upload.
uint64_t digest64(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
    return mix64(h);
}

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

std::string with_done_marker(std::string_view command) {
    return std::string(command) + " && " + echo_done();
}

std::string delete_command(std::string_view path, bool is_dir) {
    return with_done_marker(std::string("rm ") + (is_dir ? "-rf" : "-f") + " -- " + squote(path));
}

std::string mkdir_command(std::string_view path) {
    return with_done_marker("mkdir -p -- " + squote(path));
}

std::string rename_command(std::string_view from, std::string_view to) {
    const std::string a = squote(from), b = squote(to);
    return "if { [ -e " + b + " ] || [ -L " + b + " ]; } && ! [ " + a + " -ef " + b + " ]; then " +
           echo(kRenameTaken) + "; else " + with_done_marker("mv -- " + a + " " + b) + "; fi";
}

std::string upload_token() {
    // Seeded once from the system's randomness, so processes differ; the
    // counter keeps the pushes of this process apart whatever the seed.
    static const uint64_t seed = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device();
    }();
    static std::atomic<uint64_t> counter{0};
    return hex64(mix64(seed + counter.fetch_add(1, std::memory_order_relaxed)));
}

std::optional<std::string> upload_temp_path(std::string_view remote, std::string_view token) {
    size_t slash = remote.rfind('/');
    std::string_view name = slash == std::string_view::npos ? remote : remote.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string folder(slash == std::string_view::npos ? std::string_view()
                                                       : remote.substr(0, slash + 1));
    std::string hidden = std::string(kUploadPrefix) + std::string(token) + "-";
    if (hidden.size() + name.size() <= kMaxNameBytes)
        hidden += name;
    else
        hidden += hex64(digest64(name));
    return folder + hidden;
}

bool is_upload_temp(std::string_view name) {
    return name.size() > kUploadPrefix.size() && name.starts_with(kUploadPrefix);
}

std::string sweep_leftovers_command(std::string_view path) {
    const std::string pattern = std::string(kUploadPrefix) + "?*";
    return "find " + squote(listing_folder(path)) + " -maxdepth 1 -type f -name " +
           squote(pattern) + " -mmin +" + std::to_string(kLeftoverGraceMinutes) +
           " -exec rm -f -- {} +";
}

namespace {

// The size comes from `stat`, else from `wc -c` (which some shells pad with
// spaces); a phone with neither is told apart from a short copy, which
// would otherwise fail every upload for a reason that is not true.
// `known_whole`, when given, is a check that needs no process of its own and
// goes first. On a phone each process costs about as much as the rest of the
// command, so the way to success starts as few as it can: the rename is the
// shell's own where it has one (mksh, every phone's shell since Android 4),
// else `mv`. Either refuses to put the copy in place of a folder made under
// the name after the check: the shell's rename is rename(2), and `mv -T`
// takes the name as the copy's own, never as a folder to move it into. A
// phone whose shell has no rename and whose `mv` lacks -T fails the upload
// in `mv`'s words rather than risk that.
std::string finish_push(std::string_view temp, std::string_view remote, uint64_t size,
                        const std::string& known_whole) {
    const std::string t = squote(temp), r = squote(remote), n = std::to_string(size);
    const std::string measured = "{ s=$({ stat -c %s -- " + t + " || wc -c < " + t +
                                 "; } 2>/dev/null); [ \"${s##* }\" = " + n + " ]; }";
    const std::string move =
        "{ \\builtin rename -- " + t + " " + r + " 2>/dev/null || mv -fT -- " + t + " " + r + "; }";
    return "if [ -d " + r + " ]; then " + echo(kPushOntoFolder) + "; elif " +
           (known_whole.empty() ? measured : known_whole + " || " + measured) + "; then " +
           with_done_marker(move) +
           "; elif ! command -v stat >/dev/null && ! command -v wc >/dev/null; then " +
           echo(kPushNoSizeTool) + "; else " + echo(kPushIncomplete) + "; fi";
}

}  // namespace

std::string finish_push_command(std::string_view temp, std::string_view remote, uint64_t size) {
    return finish_push(temp, remote, size, "");
}

uint64_t stream_output_block(uint64_t size) {
    return size > 0 && size <= kMaxCountedBlock ? size : kStreamBlockSize;
}

// `dd` writes the hidden file and tells, in lines of its own, what it wrote.
// Its count stands for the size check, sparing the start of `stat`, in either
// of two shapes, each whole only at a line's start:
// - "1+0 records out" (POSIX's own status line): with the output block
//   `size` bytes, one whole block and no partial one is exactly `size`
//   bytes; "0+0" is exactly none. Every `dd` prints it, busybox's included,
//   which prints no byte count.
// - "SIZE bytes (...) copied" from toybox and coreutils, "SIZE bytes
//   transferred ..." from older phones. Elsewhere on such a line a number
//   before "bytes" is a rate ("(1024000 bytes/sec)"), not the count.
// A report of another shape falls back to measuring.
std::string stream_push_command(std::string_view temp, std::string_view remote, uint64_t size) {
    const std::string t = squote(temp);
    const uint64_t block = stream_output_block(size);
    const std::string whole_records = size == 0       ? "0+0 records out"
                                      : block == size ? "1+0 records out"
                                                      : "";
    // Line feeds around the report, so every line of it starts and ends with
    // one.
    std::string written = "case \"\n$d\n\" in *\"\n" + std::to_string(size) + " bytes \"*";
    if (!whole_records.empty()) written += "|*\"\n" + whole_records + "\n\"*";
    written += ") true;; *) false;; esac";
    const std::string blocks =
        block == kStreamBlockSize
            ? "bs=" + std::to_string(kStreamBlockSize)
            : "ibs=" + std::to_string(kStreamBlockSize) + " obs=" + std::to_string(block);
    return "if d=$(dd of=" + t + " " + blocks + " 2>&1); then " +
           finish_push(temp, remote, size, written) +
           "; else printf '%s\\n' \"$d\" >&2; fi; if [ -e " + t + " ]; then rm -f -- " + t + "; fi";
}

std::string remove_files_command(const std::vector<std::string>& paths) {
    std::string command = "rm -f --";
    for (const auto& p : paths) command += " " + squote(p);
    return command;
}

std::string search_folder(std::string_view root) {
    return with_one_trailing_slash(root);
}

// The start folder always ends in "/": on a phone /sdcard is a symbolic
// link, and `find` walks into a start folder that is a link only when its
// name ends in "/". A root beginning with "-" is still read as the start of
// `find`'s expression, as an unknown predicate ("-delete/") that `find`
// refuses before it looks at any file; it never falls back to searching the
// working folder.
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
