#include "lib/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "lib/unique_fd.hpp"

extern char** environ;

namespace korvel_core {
namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Reads both pipes until both reach end of file.
void drain(int out_fd, std::string* out, int err_fd, std::string* err) {
    pollfd fds[2];
    int n = 0;
    auto add = [&](int fd) {
        if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    };
    add(out_fd);
    add(err_fd);
    char buf[65536];
    while (n > 0) {
        int r = ::poll(fds, static_cast<nfds_t>(n), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                fds[i] = fds[--n];
                --i;
                continue;
            }
            std::string* sink = fds[i].fd == out_fd ? out : err;
            sink->append(buf, static_cast<size_t>(got));
        }
    }
}

}  // namespace

bool is_executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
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
    if (has_nul(program)) return Error("argument contains a NUL byte");
    for (const auto& a : args)
        if (has_nul(a)) return Error("argument contains a NUL byte");
    for (const auto& [k, v] : options.env)
        if (has_nul(k) || has_nul(v) || k.find('=') != std::string::npos)
            return Error("bad environment variable for child process");

    std::string path = program;
    if (program.find('/') == std::string::npos) {
        const char* pv = std::getenv("PATH");
        auto found = find_in_path(program, pv ? pv : "/usr/local/bin:/usr/bin:/bin");
        // The same system error a missing program given by path gets, so a
        // missing tool reads alike whichever way it was named.
        if (!found) return errno_error(program, ENOENT);
        path = *found;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    if (!options.env.empty()) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; e && *e; ++e) {
            std::string kv(*e);
            size_t eq = kv.find('=');
            if (eq == std::string::npos) continue;
            merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : options.env) merged[k] = v;
        for (const auto& [k, v] : merged) env_storage.push_back(k + "=" + v);
        for (auto& s : env_storage) envp.push_back(s.data());
        envp.push_back(nullptr);
    }

    UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devnull.valid()) return errno_error("open /dev/null");

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    UniqueFd out_r, out_w, err_r, err_w, out_file;
    if (!options.inherit_output) {
        if (options.stdout_file) {
            out_file.reset(::open(options.stdout_file->c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!out_file.valid()) return errno_error(*options.stdout_file);
        } else {
            if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno_error("pipe");
            out_r.reset(out_pipe[0]);
            out_w.reset(out_pipe[1]);
        }
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errno_error("pipe");
        err_r.reset(err_pipe[0]);
        err_w.reset(err_pipe[1]);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devnull.get(), 0);
    if (!options.inherit_output) {
        posix_spawn_file_actions_adddup2(&actions, options.stdout_file ? out_file.get() : out_w.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    }
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling even though we ignore SIGPIPE.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                           envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return errno_error(program, rc);

    out_w.reset();
    err_w.reset();
    out_file.reset();

    ProcessOutput result;
    if (!options.inherit_output) drain(out_r.get(), &result.out, err_r.get(), &result.err);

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
    return result;
}

ProcessRunner& ProcessRunner::system() {
    static ProcessRunner* runner = new ProcessRunner;  // never destroyed
    return *runner;
}

}  // namespace korvel_core
