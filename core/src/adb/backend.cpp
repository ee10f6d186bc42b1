#include "adb/backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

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

// Why the tool failed: its standard error, or, when that is empty, the last
// non-empty line of its standard output, where the real tool reports failed
// copies ("adb: error: ...").
std::string complaint(const ProcessOutput& out) {
    std::string err = trim_unicode(out.err);
    if (!err.empty()) return err;
    auto lines = output_lines(out.out);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::string text = trim_unicode(*line);
        if (!text.empty()) return text;
    }
    return {};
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
    ProcessOutput out = KTRY(start(args));
    if (!out.success()) return Error("adb " + join_args(args) + " failed: " + complaint(out));
    return decode_utf8_lossy(out.out);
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
    file.close_for_writer();
    KTRY(run({"-s", serial, "pull", remote, file.temp_path()}));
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
    Status done = [&]() -> Status {
        ProcessOutput out = KTRY(start({"-s", serial, "push", local, *temp}));
        if (!out.success()) return Error("adb " + join_args(shown) + " failed: " + complaint(out));
        struct stat st {};
        if (::stat(local.c_str(), &st) != 0) return errno_error("stat " + local);
        std::string said = trim_unicode(KTRY(
            shell(serial, finish_push_command(*temp, remote, static_cast<uint64_t>(st.st_size)))));
        if (said == kPushIncomplete || said == kPushOntoFolder)
            return Error("adb " + join_args(shown) + " failed: " + said.substr(strlen("korvel: ")));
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
    if (!out.success()) return Error("adb exec-out dd failed: " + trim_unicode(out.err));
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
