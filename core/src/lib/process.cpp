#include "lib/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "lib/unique_fd.hpp"

extern char** environ;

namespace korvel_core {
namespace {

// The process groups of the children being waited for; 0 marks a free
// slot, STARTING one taken by a child being started. A fixed table of
// atomics, so a signal handler can walk it.
constexpr int kMaxTrackedChildren = 1024;
constexpr pid_t STARTING = -1;
std::atomic<pid_t> CHILDREN[kMaxTrackedChildren];
// How many stops there were, and the signal of the last: a child whose
// start a stop overlapped is stopped by its own runner once its group is
// known (Tracked::started), since the stop could not see it. Both stores
// and loads are sequentially consistent: either the stop reads the group
// or the runner reads the stop.
std::atomic<uint64_t> STOPS{0};
std::atomic<int> STOP_SIGNAL{SIGTERM};

// A slot taken before the child starts, so it counts as running from its
// first instruction. A child past the table's size runs untracked: it is
// still waited for, but a stop does not reach it.
class Tracked {
  public:
    Tracked() : stops_before_(STOPS.load()) {
        for (auto& slot : CHILDREN) {
            pid_t free = 0;
            if (slot.compare_exchange_strong(free, STARTING)) {
                slot_ = &slot;
                return;
            }
        }
    }
    ~Tracked() { release(); }
    // The child runs as group `pid`; a stop since the slot was taken ends
    // it now.
    void started(pid_t pid) {
        if (slot_) slot_->store(pid);
        if (STOPS.load() != stops_before_) ::kill(-pid, STOP_SIGNAL.load());
    }
    void release() {
        if (slot_) slot_->store(0);
        slot_ = nullptr;
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

  private:
    std::atomic<pid_t>* slot_ = nullptr;
    uint64_t stops_before_;
};

bool has_nul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

// A NUL byte would end an argument early, and "=" in a name would make the
// variable another one: refused rather than passed on changed.
Status check_arguments(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    if (has_nul(program)) return Error("argument contains a NUL byte");
    for (const auto& a : args)
        if (has_nul(a)) return Error("argument contains a NUL byte");
    for (const auto& [k, v] : env)
        if (has_nul(k) || has_nul(v) || k.find('=') != std::string::npos)
            return Error("bad environment variable for child process");
    return {};
}

// The file to start: `program` itself when it holds a slash, else the first
// match on the search path.
Result<std::string> resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* pv = std::getenv("PATH");
    auto found = find_in_path(program, pv ? pv : "/usr/local/bin:/usr/bin:/bin");
    // The same system error a missing program given by path gets, so a
    // missing tool reads alike whichever way it was named.
    if (!found) return errno_error(program, ENOENT);
    return *found;
}

// argv for posix_spawn, pointing into `program` and `args`; posix_spawn
// copies them and never writes through the pointers.
std::vector<char*> argument_vector(const std::string& program,
                                   const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Our environment as "NAME=value" strings, sorted by name, with `extra` set
// on top of it.
std::vector<std::string> with_extra_variables(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) merged[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

// A NULL-terminated array pointing into `strings`, which must outlive it.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The child's three streams and our ends of them. Standard input is
// /dev/null or the file asked for; output is captured unless the child keeps ours.
struct ChildStreams {
    bool captured = false;
    UniqueFd stdin_in;
    UniqueFd out_read, out_write;  // standard output's pipe
    UniqueFd out_file;             // or the file it goes to instead
    // Standard error goes to a file in memory, read once the child is gone:
    // it can never fill up and stall the child, so standard output is read
    // with plain blocking reads, as a shell's pipe would read it.
    UniqueFd err_file;

    // Our copies of the child's ends must go once it has its own, or the
    // pipes would never reach end of file.
    void close_child_ends() {
        out_write.reset();
        out_file.reset();
    }
};

Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error("pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return {};
}

Result<ChildStreams> open_streams(const ProcessOptions& options) {
    ChildStreams streams;
    const std::string input = options.stdin_file.value_or("/dev/null");
    streams.stdin_in.reset(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!streams.stdin_in.valid()) return errno_error(input);
    if (options.inherit_output) return streams;
    streams.captured = true;
    if (options.stdout_file) {
        streams.out_file.reset(
            ::open(options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!streams.out_file.valid()) return errno_error(*options.stdout_file);
    } else {
        KTRY(make_pipe(streams.out_read, streams.out_write));
    }
    streams.err_file.reset(::memfd_create("child-stderr", MFD_CLOEXEC));
    if (!streams.err_file.valid()) return errno_error("memfd_create");
    return streams;
}

// The child's descriptors 0, 1 and 2, and its working folder.
void place_streams(posix_spawn_file_actions_t& actions, const ChildStreams& streams,
                   const std::optional<std::string>& cwd) {
    posix_spawn_file_actions_adddup2(&actions, streams.stdin_in.get(), 0);
    if (streams.captured) {
        int out = streams.out_file.valid() ? streams.out_file.get() : streams.out_write.get();
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, streams.err_file.get(), 2);
    }
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
}

// The child starts with default signal handling even though we ignore
// SIGPIPE, and with no signal blocked whatever the calling thread blocks.
void reset_signals(posix_spawnattr_t& attr) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A group of its own: a stop reaches the child and all it starts (adb's
    // own helpers, a wrapper script's command) with one signal.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

// Starts the child on its streams and gives its process id.
Result<pid_t> spawn(const std::string& path, const std::string& program,
                    const std::vector<char*>& argv, char* const* envp, const ChildStreams& streams,
                    const std::optional<std::string>& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    place_streams(actions, streams, cwd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    reset_signals(attr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return errno_error(program, rc);
    return pid;
}

// Reads the pipe until it reaches end of file.
void read_to_end(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        out.append(buf, static_cast<size_t>(got));
    }
}

// The whole of the file behind `fd`, from its start.
void read_file_from_start(int fd, std::string& out) {
    char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t got = ::pread(fd, buf, sizeof buf, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        out.append(buf, static_cast<size_t>(got));
        at += got;
    }
}

// Waits for the child to end and records how it ended. It leaves the
// table of children while it is still a zombie, so a stop never signals a
// group whose id a new process may have taken.
Status wait_for(pid_t pid, ProcessOutput& result, Tracked& tracked) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return errno_error("waitid");
    }
    tracked.release();
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return errno_error("waitpid");
    }
    if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
        result.status = -1;
    } else {
        result.status = WEXITSTATUS(wstatus);
    }
    return {};
}

}  // namespace

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_in_path(const std::string& name, const std::string& path_var) {
    if (name.empty()) return std::nullopt;
    size_t start = 0;
    while (start <= path_var.size()) {
        size_t end = path_var.find(':', start);
        if (end == std::string::npos) end = path_var.size();
        std::string dir = path_var.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

Result<ProcessOutput> ProcessRunner::run(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const ProcessOptions& options) {
    KTRY(check_arguments(program, args, options.env));
    std::string path = KTRY(resolve_program(program));
    std::vector<char*> argv = argument_vector(program, args);
    // The child shares our environment unless it needs more.
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    if (!options.env.empty()) {
        env_strings = with_extra_variables(options.env);
        envp = pointers_to(env_strings);
    }

    ChildStreams streams = KTRY(open_streams(options));
    // Untracked only once reaped: until then the group id cannot be reused.
    Tracked tracked;
    pid_t pid = KTRY(
        spawn(path, program, argv, envp.empty() ? environ : envp.data(), streams, options.cwd));
    tracked.started(pid);
    streams.close_child_ends();

    ProcessOutput result;
    if (streams.out_read.valid()) read_to_end(streams.out_read.get(), result.out);
    KTRY(wait_for(pid, result, tracked));
    if (streams.captured) read_file_from_start(streams.err_file.get(), result.err);
    return result;
}

void stop_children(int signal) {
    STOP_SIGNAL.store(signal);
    STOPS.fetch_add(1);
    for (auto& slot : CHILDREN) {
        const pid_t group = slot.load();
        if (group > 0) ::kill(-group, signal);
    }
}

int running_children() {
    int n = 0;
    for (auto& slot : CHILDREN) n += slot.load() != 0;
    return n;
}

ProcessRunner& ProcessRunner::system() {
    static ProcessRunner* runner = new ProcessRunner;  // never destroyed
    return *runner;
}

}  // namespace korvel_core
