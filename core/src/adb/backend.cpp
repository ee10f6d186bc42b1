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

// Why a change the phone was asked for was not made, or none when it was:
// the done marker is the last line the phone printed, and the tool (or, on a
// v2 shell, the phone's command) ended with status 0. Our own refusals
// ("korvel: ...") are told without their prefix.
std::optional<std::string> not_done(const ProcessOutput& out) {
    std::vector<std::string> said = telling_lines(out.out);
    if (out.success() && !said.empty() && said.back() == kDoneMarker) return std::nullopt;
    std::string why = complaint(out);
    if (why.starts_with(kOurWords)) why.erase(0, kOurWords.size());
    return why;
}

std::string last_name(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path;
    size_t slash = path.rfind('/', end);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

}  // namespace

std::optional<bool> AdbBackend::ShellKinds::get(const std::string& serial) {
    std::lock_guard lock(mutex_);
    auto it = v2_.find(serial);
    if (it == v2_.end()) return std::nullopt;
    return it->second;
}

void AdbBackend::ShellKinds::set(const std::string& serial, bool v2) {
    std::lock_guard lock(mutex_);
    v2_[serial] = v2;
}

AdbBackend::AdbBackend(std::string tool, ProcessRunner& runner)
    : tool_(std::move(tool)), runner_(&runner), shell_kinds_(std::make_shared<ShellKinds>()) {}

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

Result<ProcessOutput> AdbBackend::start(const std::vector<std::string>& args,
                                        const ProcessOptions& options) {
    return runner_->run(tool_, args, options).context("failed to launch adb (" + tool_ + ")");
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
    // What uploads left, or are writing now, is never shown. Only those
    // nothing has touched for the grace period are removed, by the phone's
    // own clock: a push from another process may still be writing the rest.
    size_t before = entries.size();
    std::erase_if(entries, [](const Entry& e) { return !e.is_dir() && is_upload_temp(e.name); });
    if (entries.size() != before) (void)shell(serial, sweep_leftovers_command(path));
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

bool AdbBackend::has_shell_v2(const std::string& serial) {
    if (auto known = shell_kinds_->get(serial)) return *known;
    auto out = start({"-s", serial, "features"});
    // A tool or phone that cannot tell gets today's way, and is asked again
    // next time.
    if (!out.ok() || !out->success()) return false;
    bool v2 = false;
    for (const auto& line : telling_lines(out->out)) v2 = v2 || line == kShellV2;
    shell_kinds_->set(serial, v2);
    return v2;
}

Status AdbBackend::change(const std::vector<std::string>& args, const std::string& shown,
                          const std::vector<ShownAs>& names,
                          const std::optional<ProcessOptions>& options) {
    ProcessOutput out = KTRY(start(args, options.value_or(ProcessOptions{})));
    auto why = not_done(out);
    if (!why) return {};
    std::string text = shown + " failed: " + *why;
    for (const auto& name : names) text = replace_all(std::move(text), name.ours, name.theirs);
    return Error(std::move(text));
}

Status AdbBackend::push(const std::string& serial, const std::string& local,
                        const std::string& remote) {
    if (!is_valid_utf8(local)) return Error("source path is not valid UTF-8");
    // The tool writes straight into the path it is given and leaves what it
    // got when the link breaks: a partial file, or a partial one in place of
    // the user's earlier copy. The bytes go to a hidden name of this push
    // beside the destination, which takes the real name only once the phone
    // holds every byte.
    std::optional<std::string> temp = upload_temp_path(remote, upload_token());
    if (!temp) return Error("“" + remote + "” names no file on the phone");
    // Every failure is told as the user's push: the hidden name is ours.
    const std::string shown = "adb " + join_args({"-s", serial, "push", local, remote});
    const std::vector<ShownAs> names = {{*temp, remote}};
    // A local file that cannot be read is left to the tool, which says why
    // in its own words.
    struct stat st {};
    Status done = ::stat(local.c_str(), &st) == 0 && has_shell_v2(serial)
                      ? push_streamed(serial, local, *temp, remote,
                                      static_cast<uint64_t>(st.st_size), shown, names)
                      : push_then_finish(serial, local, *temp, remote, shown, names);
    // Whatever arrived stays hidden; removed now when the phone still
    // answers, else by a listing of its folder once the grace period is over.
    if (!done.ok()) (void)shell(serial, remove_files_command({*temp}));
    return done;
}

// One process: the phone's shell reads the bytes from our standard input
// into the hidden file, checks its size and moves it over the real name.
// Only a v2 shell ends its standard input when ours ends and reports the
// command's status.
Status AdbBackend::push_streamed(const std::string& serial, const std::string& local,
                                 const std::string& temp, const std::string& remote, uint64_t size,
                                 const std::string& shown, const std::vector<ShownAs>& names) {
    ProcessOptions from_file;
    from_file.stdin_file = local;
    return change({"-s", serial, "shell", stream_push_command(temp, remote, size)}, shown, names,
                  from_file);
}

// Two processes: the tool's own copy to the hidden name, then a shell that
// checks its size and moves it over the real name.
Status AdbBackend::push_then_finish(const std::string& serial, const std::string& local,
                                    const std::string& temp, const std::string& remote,
                                    const std::string& shown, const std::vector<ShownAs>& names) {
    ProcessOutput out = KTRY(start({"-s", serial, "push", local, temp}));
    if (!out.success())
        return Error(replace_all(shown + " failed: " + complaint(out), temp, remote));
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) return errno_error("stat " + local);
    return change({"-s", serial, "shell",
                   finish_push_command(temp, remote, static_cast<uint64_t>(st.st_size))},
                  shown, names);
}

Status AdbBackend::delete_entry(const std::string& serial, const std::string& path, bool is_dir) {
    const std::vector<std::string> args = {"-s", serial, "shell", delete_command(path, is_dir)};
    return change(args, "adb " + join_args(args));
}

Status AdbBackend::mkdir(const std::string& serial, const std::string& path) {
    const std::vector<std::string> args = {"-s", serial, "shell", mkdir_command(path)};
    return change(args, "adb " + join_args(args));
}

Status AdbBackend::rename(const std::string& serial, const std::string& from,
                          const std::string& to) {
    const std::vector<std::string> args = {"-s", serial, "shell", rename_command(from, to)};
    ProcessOutput out = KTRY(start(args));
    auto why = not_done(out);
    if (!why) return {};
    if (std::string(kOurWords) + *why == kRenameTaken)
        return Error("“" + last_name(to) + "” already exists in the destination folder");
    return Error("adb " + join_args(args) + " failed: " + *why);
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
