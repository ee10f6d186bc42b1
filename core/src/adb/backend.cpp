#include "adb/backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>

#include "adb/commands.hpp"
#include "adb/parse.hpp"
#include "lib/atomic_file.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "lib/utf8.hpp"

namespace korvel_core::adb {
namespace {

// An empty variable names no folder: joined with a relative tail it would
// point into whatever the working folder happens to be.
std::optional<std::string> folder_var(const Environment& env, const char* name) {
    auto value = env.get(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        out += args[i];
    }
    return out;
}

// The tool's own bookkeeping, which never says why it failed: the progress
// meter ("[ 42%] /sdcard/big.bin") and the summary after a copy
// ("/sdcard/big.bin: 0 files pulled, 0 skipped. 48.7 MB/s (...)").
bool is_progress(const std::string& line) {
    static const std::regex kMeter(R"(^\[\s*\d+%\].*)");
    static const std::regex kSummary(R"(\b\d+ files? (pushed|pulled)\b)");
    return std::regex_match(line, kMeter) || std::regex_search(line, kSummary);
}

// The lines of a stream that may say why, trimmed. A terminal's meter
// rewrites its line with carriage returns, so those end lines too.
std::vector<std::string> telling_lines(const std::string& stream) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= stream.size()) {
        size_t end = stream.find_first_of("\r\n", start);
        if (end == std::string::npos) end = stream.size();
        std::string line = trim_unicode(std::string_view(stream).substr(start, end - start));
        if (!line.empty() && !is_progress(line)) out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// Why the tool failed. The real tool reports a failed copy as "adb: error:
// ..." on either stream, between progress lines and before a summary, so
// that line wins wherever it is; then what standard error says; then the
// last words on standard output. A tool that said nothing of its own lost
// the phone, or was stopped itself.
std::string complaint(const ProcessOutput& out) {
    std::vector<std::string> err = telling_lines(out.err);
    std::vector<std::string> said = telling_lines(out.out);
    for (const auto* lines : {&err, &said})
        for (const auto& line : *lines)
            if (line.starts_with(kToolError)) return line;
    if (!err.empty()) {
        std::string joined;
        for (const auto& line : err) joined += (joined.empty() ? "" : "; ") + line;
        return joined;
    }
    if (!said.empty()) return said.back();
    return kToolGone;
}

std::string last_name(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path;
    size_t slash = path.rfind('/', end);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

}  // namespace

AdbBackend::InFlight::Mark::Mark(InFlight& set, const std::string& serial, const std::string& temp)
    : set_(set), key_(serial + '\0' + temp) {
    std::lock_guard lock(set_.mutex_);
    set_.paths_.insert(key_);
}

AdbBackend::InFlight::Mark::~Mark() {
    std::lock_guard lock(set_.mutex_);
    set_.paths_.erase(set_.paths_.find(key_));
}

bool AdbBackend::InFlight::contains(const std::string& serial, const std::string& temp) {
    std::lock_guard lock(mutex_);
    return paths_.count(serial + '\0' + temp) > 0;
}

AdbBackend::AdbBackend(std::string tool, ProcessRunner& runner)
    : tool_(std::move(tool)), runner_(&runner), in_flight_(std::make_shared<InFlight>()) {}

AdbBackend AdbBackend::discover(const Environment& env, ProcessRunner& runner) {
    return AdbBackend(discover_tool(env), runner);
}

std::string AdbBackend::discover_tool(const Environment& env) {
    std::vector<std::string> candidates;
    if (auto adb = env.get("ADB")) candidates.push_back(*adb);
    if (auto sdk = folder_var(env, "ANDROID_HOME"))
        candidates.push_back(join_path(*sdk, "platform-tools/adb"));
    if (auto sdk = folder_var(env, "ANDROID_SDK_ROOT"))
        candidates.push_back(join_path(*sdk, "platform-tools/adb"));
    if (auto home = folder_var(env, "HOME")) {
        candidates.push_back(join_path(*home, "Library/Android/sdk/platform-tools/adb"));
        candidates.push_back(join_path(*home, "Android/Sdk/platform-tools/adb"));
    }
    for (const auto& path : candidates) {
        if (!is_regular_file(path)) continue;
        // A slash-free name would be looked up on the search path when
        // started, not in the working folder where it was found.
        return path.find('/') == std::string::npos ? "./" + path : path;
    }
    return "adb";
}

Result<ProcessOutput> AdbBackend::start(const std::vector<std::string>& args) {
    return runner_->run(tool_, args).context("failed to launch adb (" + tool_ + ")");
}

Result<std::string> AdbBackend::run(const std::vector<std::string>& args) {
    return run_as(args, {});
}

Result<std::string> AdbBackend::run_as(const std::vector<std::string>& args,
                                       const std::vector<ShownAs>& names) {
    ProcessOutput out = KTRY(start(args));
    if (out.success()) return decode_utf8_lossy(out.out);
    std::string text = "adb " + join_args(args) + " failed: " + complaint(out);
    for (const auto& name : names) text = replace_all(std::move(text), name.ours, name.theirs);
    return Error(std::move(text));
}

Result<std::string> AdbBackend::shell(const std::string& serial, const std::string& command) {
    return run({"-s", serial, "shell", command});
}

Result<std::vector<DeviceInfo>> AdbBackend::list_devices() {
    std::string out = KTRY(run({"devices", "-l"}));
    return parse_devices(out);
}

Result<std::vector<Entry>> AdbBackend::list_dir(const std::string& serial,
                                                const std::string& path) {
    std::string out = KTRY(shell(serial, list_command(path)));
    std::vector<Entry> entries = parse_listing(out, path);
    // What cut uploads left is never shown, and removed, except an upload
    // going on now.
    std::vector<std::string> leftovers;
    std::erase_if(entries, [&](const Entry& e) {
        if (e.is_dir() || !is_upload_temp(e.name)) return false;
        if (!in_flight_->contains(serial, e.path)) leftovers.push_back(e.path);
        return true;
    });
    if (!leftovers.empty()) (void)shell(serial, remove_files_command(leftovers));
    return entries;
}

Status AdbBackend::pull(const std::string& serial, const std::string& remote,
                        const std::string& local) {
    if (!is_valid_utf8(local)) return Error("destination path is not valid UTF-8");
    // The tool writes straight into the path it is given and keeps what it
    // got when the phone goes away mid-copy: it is given a temporary file
    // beside the destination, which takes the destination's place only once
    // the tool reports success.
    AtomicFile file = KTRY(AtomicFile::create(local));
    const std::string filled = file.hand_to_writer();
    KTRY(run_as({"-s", serial, "pull", remote, filled}, {{filled, local}}));
    return file.commit();
}

Status AdbBackend::push(const std::string& serial, const std::string& local,
                        const std::string& remote) {
    if (!is_valid_utf8(local)) return Error("source path is not valid UTF-8");
    // The tool writes straight into the path it is given and leaves what it
    // got when the link breaks: a partial file, or a partial one in place of
    // the user's earlier copy. It is given a hidden name beside the
    // destination, which takes the real name only once the phone holds every
    // byte.
    std::optional<std::string> temp = upload_temp_path(remote);
    if (!temp) return Error("“" + remote + "” names no file on the phone");
    const std::vector<std::string> shown = {"-s", serial, "push", local, remote};
    InFlight::Mark uploading(*in_flight_, serial, *temp);
    // Every failure is told as the user's push: the hidden name is ours.
    auto failed = [&](const std::string& why) {
        return Error("adb " + join_args(shown) + " failed: " + replace_all(why, *temp, remote));
    };
    Status done = [&]() -> Status {
        ProcessOutput out = KTRY(start({"-s", serial, "push", local, *temp}));
        if (!out.success()) return failed(complaint(out));
        struct stat st {};
        if (::stat(local.c_str(), &st) != 0) return errno_error("stat " + local);
        ProcessOutput finish =
            KTRY(start({"-s", serial, "shell",
                        finish_push_command(*temp, remote, static_cast<uint64_t>(st.st_size))}));
        if (!finish.success()) return failed(complaint(finish));
        std::string said = trim_unicode(decode_utf8_lossy(finish.out));
        if (said == kPushIncomplete || said == kPushOntoFolder)
            return failed(said.substr(strlen("korvel: ")));
        return {};
    }();
    // Whatever arrived stays hidden; removed now when the phone still
    // answers, else when its folder is next listed.
    if (!done.ok()) (void)shell(serial, remove_files_command({*temp}));
    return done;
}

Status AdbBackend::delete_entry(const std::string& serial, const std::string& path, bool is_dir) {
    KTRY(shell(serial, delete_command(path, is_dir)));
    return {};
}

Status AdbBackend::mkdir(const std::string& serial, const std::string& path) {
    KTRY(shell(serial, mkdir_command(path)));
    return {};
}

Status AdbBackend::rename(const std::string& serial, const std::string& from,
                          const std::string& to) {
    std::string out = KTRY(shell(serial, rename_command(from, to)));
    // Trimmed: a terminal on the phone's side would end the line in CR LF.
    if (trim_unicode(out) == kRenameTaken)
        return Error("“" + last_name(to) + "” already exists in the destination folder");
    return {};
}

Result<std::vector<Entry>> AdbBackend::find(const std::string& serial, const std::string& root,
                                            const std::string& query) {
    if (trim_unicode(query).empty()) return std::vector<Entry>{};
    std::string out = KTRY(shell(serial, find_command(root, query)));
    return parse_find_output(out, root);
}

Status AdbBackend::pull_head(const std::string& serial, const std::string& remote,
                             const std::string& local, uint64_t max_bytes) {
    ProcessOutput out = KTRY(start({"-s", serial, "exec-out", head_command(remote, max_bytes)}));
    if (!out.success()) return Error("adb exec-out dd failed: " + complaint(out));
    auto head = parse_head_output(out.out);
    if (!head) return Error("adb exec-out dd failed: the phone's output ended before dd's status");
    if (head->status != 0)
        return Error("adb exec-out dd failed: " +
                     (head->complaint.empty()
                          ? "dd ended with status " + std::to_string(head->status)
                          : decode_utf8_lossy(head->complaint)));
    out.out.resize(head->data_size);
    // Like a whole download, the head takes the destination's place only once
    // it is written out in full.
    auto written = [&]() -> Status {
        AtomicFile file = KTRY(AtomicFile::create(local));
        KTRY(file.write(
            std::span(reinterpret_cast<const uint8_t*>(out.out.data()), out.out.size())));
        return file.commit();
    }();
    return std::move(written).context("writing partial file to " + local);
}

}  // namespace korvel_core::adb
