// A stand-in for the `adb` tool, for tests: the phone is a folder on this
// machine. Tests select it with the ADB variable and configure it with these:
//
//   KORVEL_FAKE_ADB_PHONE    folder that stands for the phone's root (it holds
//                            "sdcard/"); shell, exec-out, pull and push act there
//   KORVEL_FAKE_ADB_DEVICES  file whose text `devices -l` prints; when set, a
//                            serial given with -s must be listed in state
//                            "device" (else "adb: device '<serial>' not found")
//   KORVEL_FAKE_ADB_LOG      each call's arguments (without argv[0]) are
//                            appended to this file as one JSON array per line
//   KORVEL_FAKE_ADB_PULL_BREAKS_AFTER
//                            `pull` writes this many bytes into the local file
//                            and fails as the real tool does when the phone
//                            goes away mid-copy: it removes the local file
//                            and says no word but its progress
//   KORVEL_FAKE_ADB_PULL_KILLED_AFTER
//                            `pull` writes this many bytes into the local file
//                            and dies of SIGKILL: the tool itself killed
//                            mid-copy, whose partial file stays
//   KORVEL_FAKE_ADB_PUSH_STALLS_AFTER, KORVEL_FAKE_ADB_PHONE_PID
//                            `push` copies this many bytes to the phone and
//                            then waits in the phone's process, whose id it
//                            writes into the PHONE_PID file; killing that
//                            process by its id is the phone going away
//                            mid-copy
//   KORVEL_FAKE_ADB_PHONE_PID alone
//                            `pull` and `push` stream through a process on the
//                            phone and write its id into this file once the
//                            phone has the first piece, then wait for it: a
//                            test that kills it is a phone unplugged
//                            mid-copy, which the real tool reports as it
//                            does: a pull with no word but its progress
//                            (the partial local file removed), a push with
//                            "couldn't read from device" and its summary;
//                            for `shell`, whose standard input is relayed
//                            piece by piece the same way, the real tool on
//                            a v2 shell ends with status 0 and no word
//   KORVEL_FAKE_ADB_PAUSE    copies to the phone (`push`, and `shell` with
//                            standard input) create this file after their
//                            first piece and go on once the test removes it
//   KORVEL_FAKE_ADB_COPY_SHORT
//                            copies to the phone deliver only this many bytes
//                            and end as if all had gone over: `push` reports
//                            success, and `shell` ends the command's standard
//                            input early, as a link that drops leaves a
//                            phone's shell running on what it got
//   KORVEL_FAKE_ADB_LEGACY_SHELL
//                            a phone before Android 7: `features` lacks
//                            shell_v2, and `shell` ends with status 0 whatever
//                            the command did, its standard error mixed into
//                            its output and its standard input never ended
//                            (the real tool cannot end it: a command that
//                            reads it waits for ever, even on /dev/null)
//   KORVEL_FAKE_ADB_MISSING  utilities the phone lacks, separated by spaces
//                            (such as "stat", or "stat wc")
//   KORVEL_FAKE_ADB_STDOUT, KORVEL_FAKE_ADB_STDOUT_REPEAT,
//   KORVEL_FAKE_ADB_STDERR, KORVEL_FAKE_ADB_EXIT, KORVEL_FAKE_ADB_SIGNAL
//                            injected ending: when any is set the call does
//                            nothing else; it prints the standard output text
//                            (repeated the given number of times) and the
//                            standard error text, then dies of the signal or
//                            exits with the code (default 0)
//
// `shell` and `exec-out` run the command text as an Android phone does: with
// mksh as /system/bin/sh and toybox's applets first on the search path (the
// `dd` of coreutils stands in for toybox's, which Debian leaves out). As on a
// phone, `exec-out` hands back one stream for both of the command's outputs
// and always ends with status 0, and failed `pull`s and `push`es are
// reported as "adb: error: ..." on standard output with status 1. The
// command text must reach absolute phone paths such as /sdcard/DCIM
// unchanged, so it runs under bubblewrap in a root of its own: the host's
// /usr, /etc and their /bin, /lib links read-only, and every entry of the
// phone folder bound at "/<entry>". Bubblewrap needs no mount point on the
// host and works both for root (as CI runs) and, with user namespaces, for a
// plain user; proot would need ptrace, and a bare `unshare --mount` would
// need a /sdcard folder created on the host itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"
#include "lib/process.hpp"
#include "lib/unique_fd.hpp"
#include "lib/utf8.hpp"
#include "testing/lib/local_files.hpp"

namespace {

using korvel_core::errno_error;
using korvel_core::ProcessOutput;
using korvel_core::ProcessRunner;
using korvel_testing::read_file;

// The exit status of `adb` when it refuses a call.
constexpr int kAdbFailure = 1;
// The exit status when the fake itself cannot do its work (bad test set-up).
constexpr int kFakeBroken = 127;

std::optional<std::string> var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

[[noreturn]] void fail(int status, const std::string& message) {
    (void)korvel_core::write_all(2, message + "\n");
    std::exit(status);
}

// The real tool reports a failed copy on standard output, not on standard
// error.
[[noreturn]] void fail_copy(const std::string& message) {
    (void)korvel_core::write_all(1, "adb: error: " + message + "\n");
    std::exit(kAdbFailure);
}

// One write per line with O_APPEND, so calls made at the same time from
// several threads of a test never interleave inside a line.
void log_call(const std::vector<std::string>& args) {
    auto path = var("KORVEL_FAKE_ADB_LOG");
    if (!path) return;
    korvel_core::Json line = korvel_core::Json::array();
    for (const auto& a : args) line.push_back(korvel_core::decode_utf8_lossy(a));
    auto text = korvel_core::write_json(line);
    if (!text.ok()) fail(kFakeBroken, "fake adb: cannot log: " + text.error().alt());
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) fail(kFakeBroken, errno_error("fake adb: cannot open log " + *path).message());
    (void)korvel_core::write_all(fd, *text + "\n");
    ::close(fd);
}

int parse_number(const char* what, const std::string& text) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end) fail(kFakeBroken, std::string("fake adb: bad ") + what + ": " + text);
    return static_cast<int>(v);
}

void inject_ending_if_asked() {
    auto out = var("KORVEL_FAKE_ADB_STDOUT");
    auto repeat = var("KORVEL_FAKE_ADB_STDOUT_REPEAT");
    auto err = var("KORVEL_FAKE_ADB_STDERR");
    auto code = var("KORVEL_FAKE_ADB_EXIT");
    auto sig = var("KORVEL_FAKE_ADB_SIGNAL");
    if (!out && !err && !code && !sig) return;
    if (out) {
        int times = repeat ? parse_number("repeat count", *repeat) : 1;
        for (int i = 0; i < times; ++i) (void)korvel_core::write_all(1, *out);
    }
    if (err) (void)korvel_core::write_all(2, *err);
    if (sig) {
        int s = parse_number("signal", *sig);
        std::signal(s, SIG_DFL);
        std::raise(s);
    }
    std::exit(code ? parse_number("exit code", *code) : 0);
}

struct Listed {
    std::string serial;
    std::string state;
};

std::vector<Listed> listed_devices(const std::string& fixture) {
    std::vector<Listed> out;
    size_t start = 0;
    while (start < fixture.size()) {
        size_t end = fixture.find('\n', start);
        if (end == std::string::npos) end = fixture.size();
        std::string line = fixture.substr(start, end - start);
        start = end + 1;
        if (line.rfind("List of devices", 0) == 0) continue;
        char serial[256], state[256];
        if (std::sscanf(line.c_str(), "%255s %255s", serial, state) == 2)
            out.push_back({serial, state});
    }
    return out;
}

// Refuses the call the way adb does when the phone it names is not there.
void check_device(const std::optional<std::string>& serial) {
    auto fixture_path = var("KORVEL_FAKE_ADB_DEVICES");
    if (!fixture_path) return;
    auto fixture = read_file(*fixture_path);
    if (!fixture) fail(kFakeBroken, "fake adb: cannot read " + *fixture_path);
    std::vector<std::string> ready;
    for (const auto& d : listed_devices(*fixture))
        if (d.state == "device") ready.push_back(d.serial);
    if (serial) {
        if (std::find(ready.begin(), ready.end(), *serial) == ready.end())
            fail(kAdbFailure, "adb: device '" + *serial + "' not found");
    } else if (ready.empty()) {
        fail(kAdbFailure, "adb: no devices/emulators found");
    } else if (ready.size() > 1) {
        fail(kAdbFailure, "adb: more than one device/emulator");
    }
}

std::string phone_root() {
    auto root = var("KORVEL_FAKE_ADB_PHONE");
    if (!root) fail(kFakeBroken, "fake adb: KORVEL_FAKE_ADB_PHONE is not set");
    return *root;
}

// The phone's own utilities that the backend's commands and this fake use.
const char* const kToyboxApplets[] = {"ls",   "find", "mkdir", "rm",   "mv",    "cat",  "cp",
                                      "test", "stat", "wc",    "head", "sleep", "touch"};

bool legacy_shell() {
    return var("KORVEL_FAKE_ADB_LEGACY_SHELL").has_value();
}

bool lacks(const std::string& utility) {
    std::string missing = " " + var("KORVEL_FAKE_ADB_MISSING").value_or("") + " ";
    return missing.find(" " + utility + " ") != std::string::npos;
}

bool lacks_any() {
    return var("KORVEL_FAKE_ADB_MISSING").has_value();
}

// Bubblewrap's arguments for running `command` on the phone. `extra` adds
// options (more binds) before the command.
std::vector<std::string> sandbox_args(const std::vector<std::string>& extra,
                                      const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--die-with-parent"};
    // Merged-/usr systems have /bin, /lib... as links into /usr; older ones
    // have real folders. Mirror whichever this machine has.
    for (const char* name : {"usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        std::string path = std::string("/") + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            args.insert(args.end(),
                        {"--symlink", std::string(target, static_cast<size_t>(n)), path});
        } else if (S_ISDIR(st.st_mode)) {
            args.insert(args.end(), {"--ro-bind", path, path});
        }
    }
    args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    args.insert(args.end(), {"--dir", "/system/bin", "--symlink", "/bin/mksh", "/system/bin/sh"});
    for (const char* applet : kToyboxApplets) {
        if (lacks(applet)) continue;
        args.insert(args.end(),
                    {"--symlink", "/usr/bin/toybox", std::string("/system/bin/") + applet});
    }
    args.insert(args.end(), {"--symlink", "/usr/bin/dd", "/system/bin/dd"});

    std::string root = phone_root();
    DIR* dir = ::opendir(root.c_str());
    if (!dir) fail(kFakeBroken, "fake adb: cannot open phone folder " + root);
    std::vector<std::string> entries;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") entries.push_back(name);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());
    for (const auto& name : entries) {
        // A link at the phone's root (as "sdcard" is on a real phone) must stay
        // a link there; a bind would follow it on this machine.
        std::string path = root + "/" + name;
        char target[4096];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0)
            args.insert(args.end(),
                        {"--symlink", std::string(target, static_cast<size_t>(n)), "/" + name});
        else
            args.insert(args.end(), {"--bind", path, "/" + name});
    }

    // A phone that lacks a utility searches its own folder alone, so the
    // host's coreutils cannot stand in for it.
    args.insert(args.end(), {"--chdir", "/", "--setenv", "PATH",
                             lacks_any() ? "/system/bin" : "/system/bin:/usr/bin:/bin", "--setenv",
                             "LC_ALL", "C"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

std::string joined_command(const std::vector<std::string>& args, size_t from) {
    std::string text;
    for (size_t i = from; i < args.size(); ++i) {
        if (i > from) text += ' ';
        text += args[i];
    }
    return text;
}

ProcessOutput run_captured(const std::vector<std::string>& extra,
                           const std::vector<std::string>& command) {
    auto out = ProcessRunner::system().run("bwrap", sandbox_args(extra, command));
    if (!out.ok()) fail(kFakeBroken, "fake adb: cannot start bwrap: " + out.error().alt());
    return std::move(out).value();
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// "No such file or directory" of "cat: /sdcard/x: No such file or
// directory": the reason alone, as adb gives it after its own words.
std::string without_tool(const std::string& complaint) {
    std::string text = trimmed(complaint);
    size_t colon = text.rfind(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

std::string base_name(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the real tool prints as a copy goes on, one line per step when its
// output is not a terminal.
void print_progress(const std::string& name, uint64_t done, uint64_t size) {
    int percent = size == 0 ? 100 : static_cast<int>(done * 100 / size);
    char line[32];
    std::snprintf(line, sizeof line, "[%3d%%] ", percent);
    (void)korvel_core::write_all(1, line + name + "\n");
}

// The real tool's last words after a push the phone broke off: why, and a
// summary counting no file.
[[noreturn]] void lost_phone_pushing(const std::string& local, const std::string& remote,
                                     uint64_t done) {
    (void)korvel_core::write_all(1, "adb: error: failed to copy '" + local + "' to '" + remote +
                                        "': couldn't read from device\n" + local +
                                        ": 0 files pushed, 0 skipped. 48.7 MB/s (" +
                                        std::to_string(done) + " bytes in 0.001s)\n");
    std::exit(kAdbFailure);
}

// A pull the phone broke off: the real tool removes what it wrote and adds
// no word to its progress lines.
[[noreturn]] void lost_phone_pulling(const std::string& local) {
    ::unlink(local.c_str());
    std::exit(kAdbFailure);
}

// A process on the phone with one end of a pipe as its standard output
// (`phone_writes`) or input; gives its id and our end.
std::pair<pid_t, int> start_on_phone(const std::vector<std::string>& command, bool phone_writes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(kFakeBroken, errno_error("fake adb: pipe").message());
    auto args = sandbox_args({}, command);
    pid_t pid = ::fork();
    if (pid < 0) fail(kFakeBroken, errno_error("fake adb: fork").message());
    if (pid == 0) {
        ::dup2(phone_writes ? fds[1] : fds[0], phone_writes ? 1 : 0);
        std::vector<char*> argv = {const_cast<char*>("bwrap")};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("bwrap", argv.data());
        ::_exit(kFakeBroken);
    }
    ::close(phone_writes ? fds[1] : fds[0]);
    return {pid, phone_writes ? fds[0] : fds[1]};
}

// Tells the test which process to kill, and waits for its verdict: true when
// the phone's process lived on.
bool phone_survives(pid_t pid, const std::string& pid_file) {
    std::string text = std::to_string(pid) + "\n";
    std::string temp = pid_file + ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(kFakeBroken, errno_error("fake adb: " + temp).message());
    (void)korvel_core::write_all(fd, text);
    ::close(fd);
    ::rename(temp.c_str(), pid_file.c_str());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return !WIFSIGNALED(status);
}

constexpr size_t kPiece = 64 * 1024;
// How long a copy waits for the phone's side to take its first piece.
constexpr int kTakeWaitMs = 30'000;

// Waits until the phone's side has read everything written to `to_phone`
// (our end of its input), or has ended. Bubblewrap ties the sandbox's life
// to its own only once the sandbox runs; the phone reading shows it does,
// so that killing bubblewrap's process then ends the phone's whole side
// instead of leaving its shell to go on and speak after the tool is gone.
void wait_until_taken(pid_t phone, int to_phone) {
    for (int waited = 0; waited < kTakeWaitMs; ++waited) {
        int queued = 0;
        if (::ioctl(to_phone, FIONREAD, &queued) != 0 || queued == 0) return;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(phone), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == phone)
            return;
        ::usleep(1000);
    }
}

// What a copy to the phone does once its first piece is over (`to_phone`
// our end of the phone's input): it waits while the test holds it paused,
// then, when the test may kill the phone's side, waits until the phone took
// the piece and then for the test's verdict. False when the phone's side was
// killed.
bool after_first_piece(pid_t phone, int to_phone) {
    if (auto pause = var("KORVEL_FAKE_ADB_PAUSE")) {
        korvel_testing::write_file(*pause, std::to_string(phone));
        struct stat st {};
        while (::stat(pause->c_str(), &st) == 0) ::usleep(2000);
    }
    if (auto pid_file = var("KORVEL_FAKE_ADB_PHONE_PID")) {
        wait_until_taken(phone, to_phone);
        return phone_survives(phone, *pid_file);
    }
    return true;
}

uint64_t phone_size(const std::string& remote) {
    ProcessOutput out =
        run_captured({}, {"/usr/bin/toybox", "stat", "-L", "-c", "%s", "--", remote});
    if (!out.success())
        fail_copy("failed to stat remote object '" + remote + "': " + without_tool(out.err));
    return std::strtoull(out.out.c_str(), nullptr, 10);
}

// A pull streamed from the phone, which the test may kill after the first
// piece.
int pull_streamed(const std::string& remote, const std::string& local, uint64_t size, int fd,
                  const std::string& pid_file) {
    auto [pid, in] = start_on_phone({"cat", "--", remote}, true);
    std::string buffer(kPiece, '\0');
    uint64_t done = 0;
    bool asked = false;
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        (void)korvel_core::write_all(fd, buffer.substr(0, static_cast<size_t>(n)));
        done += static_cast<uint64_t>(n);
        print_progress(remote, done, size);
        if (!asked) {
            asked = true;
            if (!phone_survives(pid, pid_file)) {
                // What was still in the pipe arrives; then nothing more.
                while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
                    (void)korvel_core::write_all(fd, buffer.substr(0, static_cast<size_t>(n)));
                    done += static_cast<uint64_t>(n);
                    print_progress(remote, done, size);
                }
                ::close(fd);
                lost_phone_pulling(local);
            }
        }
    }
    ::close(fd);
    (void)korvel_core::write_all(1, remote + ": 1 file pulled, 0 skipped.\n");
    return 0;
}

int pull(const std::string& remote, std::string local) {
    if (is_dir(local)) local += "/" + base_name(remote);
    // Like the real tool, which removes the local file and creates a new one:
    // whatever its caller held on the old file is not on the new.
    ::unlink(local.c_str());
    if (auto pid_file = var("KORVEL_FAKE_ADB_PHONE_PID")) {
        uint64_t size = phone_size(remote);
        int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) fail_copy(errno_error("cannot create '" + local + "'").message());
        return pull_streamed(remote, local, size, fd, *pid_file);
    }
    ProcessOutput out = run_captured({}, {"cat", "--", remote});
    if (!out.success())
        fail_copy("failed to stat remote object '" + remote + "': " + without_tool(out.err));
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail_copy(errno_error("cannot create '" + local + "'").message());
    // The phone going away mid-copy, or the tool itself killed: what
    // arrived is in the local file until then.
    for (const char* name :
         {"KORVEL_FAKE_ADB_PULL_BREAKS_AFTER", "KORVEL_FAKE_ADB_PULL_KILLED_AFTER"}) {
        auto after = var(name);
        if (!after) continue;
        size_t n = std::min<size_t>(static_cast<size_t>(parse_number("pull break", *after)),
                                    out.out.size());
        (void)korvel_core::write_all(fd, out.out.substr(0, n));
        ::close(fd);
        print_progress(remote, n, out.out.size());
        if (std::string(name) == "KORVEL_FAKE_ADB_PULL_KILLED_AFTER") {
            std::signal(SIGKILL, SIG_DFL);
            std::raise(SIGKILL);
        }
        lost_phone_pulling(local);
    }
    (void)korvel_core::write_all(fd, out.out);
    ::close(fd);
    (void)korvel_core::write_all(1, remote + ": 1 file pulled, 0 skipped.\n");
    return 0;
}

// A push streamed to the phone, which the test may kill after the first
// piece.
int push_streamed(const std::string& local, const std::string& remote) {
    auto contents = read_file(local);
    if (!contents) fail_copy(errno_error("cannot read '" + local + "'").message());
    std::signal(SIGPIPE, SIG_IGN);
    auto [pid, out] =
        start_on_phone({"/system/bin/sh", "-c", "exec cat > \"$1\"", "sh", remote}, false);
    uint64_t done = 0;
    bool asked = false;
    while (done < contents->size()) {
        size_t n = std::min(kPiece, contents->size() - static_cast<size_t>(done));
        if (!korvel_core::write_all(out, contents->substr(static_cast<size_t>(done), n)).ok())
            lost_phone_pushing(local, remote, done);
        done += n;
        print_progress(remote, done, contents->size());
        if (!asked) {
            asked = true;
            if (!after_first_piece(pid, out)) lost_phone_pushing(local, remote, done);
        }
    }
    ::close(out);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail_copy("failed to copy '" + local + "' to '" + remote + "'");
    (void)korvel_core::write_all(1, local + ": 1 file pushed, 0 skipped.\n");
    return 0;
}

int push(const std::string& local, const std::string& remote) {
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0)
        fail_copy(errno_error("cannot stat '" + local + "'").message());
    auto pid_file = var("KORVEL_FAKE_ADB_PHONE_PID");
    if ((pid_file || var("KORVEL_FAKE_ADB_PAUSE")) && !var("KORVEL_FAKE_ADB_PUSH_STALLS_AFTER"))
        return push_streamed(local, remote);
    // Bound under its own name, so a push into a folder keeps that name.
    std::string inside = "/tmp/" + base_name(local);
    if (auto stalls = var("KORVEL_FAKE_ADB_PUSH_STALLS_AFTER")) {
        if (!pid_file) fail(kFakeBroken, "fake adb: KORVEL_FAKE_ADB_PHONE_PID is not set");
        std::string copy = "head -c " + std::to_string(parse_number("push stall", *stalls)) +
                           " -- \"$1\" > \"$2\" && exec sleep 3600";
        auto args = sandbox_args({"--ro-bind", local, inside},
                                 {"/system/bin/sh", "-c", copy, "sh", inside, remote});
        std::vector<char*> argv = {const_cast<char*>("bwrap")};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t phone = ::fork();
        if (phone == 0) {
            ::execvp("bwrap", argv.data());
            ::_exit(kFakeBroken);
        }
        std::string written = *pid_file + ".part";
        korvel_testing::write_file(written, std::to_string(phone));
        ::rename(written.c_str(), pid_file->c_str());
        int status = 0;
        ::waitpid(phone, &status, 0);
        lost_phone_pushing(local, remote,
                           static_cast<uint64_t>(parse_number("push stall", *stalls)));
    }
    std::vector<std::string> copy = {"cp", "--", inside, remote};
    if (auto short_by = var("KORVEL_FAKE_ADB_COPY_SHORT"))
        copy = {"/system/bin/sh", "-c",  "head -c " + *short_by + " -- \"$1\" > \"$2\"", "sh",
                inside,           remote};
    ProcessOutput out = run_captured({"--ro-bind", local, inside}, copy);
    if (!out.success())
        fail_copy("failed to copy '" + local + "' to '" + remote + "': " + without_tool(out.err));
    (void)korvel_core::write_all(1, local + ": 1 file pushed, 0 skipped.\n");
    return 0;
}

// `shell` and `exec-out`: the phone's shell gets the remaining arguments
// joined with spaces, as adb sends them; its output and ending are ours, but
// for `exec-out` (and a legacy shell) its error stream joins its output and
// its status is lost.
[[noreturn]] void run_on_phone(const std::string& command, bool exec_out) {
    if (exec_out || legacy_shell()) {
        korvel_core::ProcessOptions options;
        // The real tool cannot end a legacy shell's standard input: the
        // command reads from a pipe whose other end we hold until it ends.
        int never_ends[2] = {-1, -1};
        if (!exec_out) {
            if (::pipe2(never_ends, O_CLOEXEC) != 0)
                fail(kFakeBroken, errno_error("fake adb: pipe").message());
            options.stdin_file = "/proc/self/fd/" + std::to_string(never_ends[0]);
        }
        auto out = ProcessRunner::system().run(
            "bwrap", sandbox_args({}, {"/system/bin/sh", "-c", "exec 2>&1\n" + command}), options);
        if (!out.ok()) fail(kFakeBroken, "fake adb: cannot start bwrap: " + out.error().alt());
        (void)korvel_core::write_all(1, out->out);
        std::exit(0);
    }
    auto pid_file = var("KORVEL_FAKE_ADB_PHONE_PID");
    auto short_copy = var("KORVEL_FAKE_ADB_COPY_SHORT");
    if (pid_file || var("KORVEL_FAKE_ADB_PAUSE") || short_copy) {
        // Standard input goes over piece by piece, where a test can pause
        // the copy or kill the phone's side of it.
        std::signal(SIGPIPE, SIG_IGN);
        auto [pid, out] = start_on_phone({"/system/bin/sh", "-c", command}, false);
        std::string buffer(kPiece, '\0');
        bool first = true;
        uint64_t left = short_copy ? static_cast<uint64_t>(parse_number("short copy", *short_copy))
                                   : UINT64_MAX;
        while (left > 0) {
            ssize_t n = ::read(0, buffer.data(), std::min<uint64_t>(buffer.size(), left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!korvel_core::write_all(out, buffer.substr(0, static_cast<size_t>(n))).ok()) break;
            left -= static_cast<uint64_t>(n);
            if (first) {
                first = false;
                if (!after_first_piece(pid, out)) std::exit(0);
            }
        }
        ::close(out);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A phone gone mid-command leaves the real tool on a v2 shell
        // without a word, and ending with status 0.
        if (WIFSIGNALED(status)) std::exit(0);
        std::exit(WEXITSTATUS(status));
    }
    auto args = sandbox_args({}, {"/system/bin/sh", "-c", command});
    std::vector<char*> argv = {const_cast<char*>("bwrap")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("bwrap", argv.data());
    fail(kFakeBroken, errno_error("fake adb: cannot start bwrap (package bubblewrap)").message());
}

// The features of the phone's side, one per line as the real tool prints
// them.
int features() {
    std::string text = "cmd\nstat_v2\nls_v2\nfixed_push_mkdir\napex\nabb\n";
    if (!legacy_shell()) text = "shell_v2\n" + text;
    (void)korvel_core::write_all(1, text);
    return 0;
}

int devices() {
    auto fixture_path = var("KORVEL_FAKE_ADB_DEVICES");
    std::string text = "List of devices attached\n\n";
    if (fixture_path) {
        auto fixture = read_file(*fixture_path);
        if (!fixture) fail(kFakeBroken, "fake adb: cannot read " + *fixture_path);
        text = *fixture;
    }
    (void)korvel_core::write_all(1, text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    log_call(args);
    inject_ending_if_asked();

    size_t i = 0;
    std::optional<std::string> serial;
    if (i + 1 < args.size() && args[i] == "-s") {
        serial = args[i + 1];
        i += 2;
    }
    if (i >= args.size()) fail(kAdbFailure, "adb: usage: no command given");
    const std::string& command = args[i++];
    size_t rest = args.size() - i;

    if (command == "devices") return devices();
    check_device(serial);
    if ((command == "shell" || command == "exec-out") && rest > 0)
        run_on_phone(joined_command(args, i), command == "exec-out");
    if (command == "features" && rest == 0) return features();
    if (command == "pull" && rest == 2) return pull(args[i], args[i + 1]);
    if (command == "push" && rest == 2) return push(args[i], args[i + 1]);
    fail(kAdbFailure, "adb: unknown command " + command);
}
