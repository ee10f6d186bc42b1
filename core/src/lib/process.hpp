// Starting child processes: an argument vector, never a shell. Each child
// leads a process group of its own, and every child running now can be
// stopped at once with all it started (`stop_children`), so that quitting
// leaves no copy going on behind the user's back. Standard input
// is /dev/null, or a file when asked; standard output and error are captured (output through a pipe
// read to its end, error into a file in memory read once the child has ended,
// so neither can fill up and stall the child), or passed through, or standard
// output goes straight into a file. Every descriptor we open is close-on-exec,
// so children inherit nothing but their three streams.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace korvel_core {

struct ProcessOutput {
    int status = 0;  // exit status when the child exited
    int signal = 0;  // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;

    bool exited() const { return signal == 0; }
    bool success() const { return signal == 0 && status == 0; }
};

struct ProcessOptions {
    std::optional<std::string> cwd;
    // Extra variables set for the child on top of our own environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Children keep our standard output and error instead of being captured.
    bool inherit_output = false;
    // Standard output is written to this file (created or truncated, 0644);
    // standard error is still captured.
    std::optional<std::string> stdout_file;
    // Standard input is read from this file instead of /dev/null.
    std::optional<std::string> stdin_file;
};

class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;

    // Runs `program` (a path, or a name looked up on PATH) with `args` as
    // argv[1..] and waits for it. Fails only when the child cannot be
    // started: a NUL byte in any argument, a missing program, or a spawn
    // error. A child that exits non-zero or is killed is a successful result
    // with `status`/`signal` set; callers decide what that means.
    virtual Result<ProcessOutput> run(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const ProcessOptions& options = {});

    // The process-wide runner; never destroyed.
    static ProcessRunner& system();
};

// Sends `signal` to the process group of every child that `ProcessRunner`
// started and that has not been waited for yet (the child and whatever it
// started in turn). Safe in a signal handler. A child whose start it
// overlaps gets the same signal from its own runner as soon as it has
// started.
void stop_children(int signal);

// How many children the runner is waiting for now.
int running_children();

// The first executable file named `name` on the search path `path_var`
// (colon-separated; empty entries mean the current folder), or none.
std::optional<std::string> find_in_path(const std::string& name, const std::string& path_var);

bool is_executable_file(const std::string& path);

}  // namespace korvel_core
