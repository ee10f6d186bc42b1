#include "lib/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

using namespace korvel_core;
using korvel_testing::read_file;
using korvel_testing::TempFolder;

namespace {

ProcessOptions in_folder(const std::string& cwd) {
    ProcessOptions o;
    o.cwd = cwd;
    return o;
}

ProcessOptions with_env(std::vector<std::pair<std::string, std::string>> env) {
    ProcessOptions o;
    o.env = std::move(env);
    return o;
}

ProcessOptions output_to(const std::string& path) {
    ProcessOptions o;
    o.stdout_file = path;
    return o;
}

ProcessOutput run_ok(const std::string& program, const std::vector<std::string>& args,
                     const ProcessOptions& options = {}) {
    auto r = ProcessRunner::system().run(program, args, options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().alt());
    return r.ok() ? *r : ProcessOutput{};
}

TEST(ProcessRunner, PassesArgumentsVerbatimWithoutAShell) {
    TempFolder dir;
    const std::string marker = dir / "pwned";
    const std::vector<std::string> hostile = {
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "; touch " + marker,
        "it's",
        "\"quoted\"",
        "line\nbreak",
        "-n",
        "--",
        "*",
        "",
        "  spaced  ",
        "back\\slash",
        "\xC3\xA9\xFF",
    };
    // printf repeats its format for every argument, so each one comes back
    // followed by a NUL, whatever bytes it holds.
    std::vector<std::string> args = {"%s\\0"};
    args.insert(args.end(), hostile.begin(), hostile.end());
    ProcessOutput out = run_ok("printf", args, in_folder(dir.path()));
    EXPECT_TRUE(out.success());

    std::string expected;
    for (const auto& a : hostile) expected += a + '\0';
    EXPECT_EQ(out.out, expected);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunner, RefusesWhatCannotBeStarted) {
    TempFolder dir;
    const std::string marker = dir / "made";
    const std::string plain = dir / "plain";
    std::ofstream(plain) << "data";
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        ProcessOptions options;
        std::string error_part;
    };
    const Case cases[] = {
        {"NUL inside an argument", "touch", {marker + std::string("\0x", 2)}, {}, "NUL"},
        {"NUL in the program", std::string("touch\0", 6), {marker}, {}, "NUL"},
        {"program not on the search path", "korvel-no-such-program", {}, {}, "No such file"},
        {"missing program by path", dir / "nothing-here", {}, {}, "No such file"},
        {"not executable", plain, {}, {}, plain},
        {"variable name with '='", "true", {}, with_env({{"A=B", "1"}}), "environment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ProcessRunner::system().run(c.program, c.args, c.options);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunner, ReportsExitStatusAndSignal) {
    struct Case {
        const char* name;
        std::string script;
        int status, signal;
    };
    const Case cases[] = {
        {"success", "exit 0", 0, 0},
        {"exit status", "exit 7", 7, 0},
        {"killed", "kill -KILL $$", -1, SIGKILL},
        {"terminated", "kill -TERM $$", -1, SIGTERM},
        // We ignore SIGPIPE in the explorer; children must still die of it.
        {"broken pipe has its default action", "trap - PIPE; kill -PIPE $$", -1, SIGPIPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOutput out = run_ok("/bin/sh", {"-c", c.script});
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.signal, c.signal);
        EXPECT_EQ(out.exited(), c.signal == 0);
        EXPECT_EQ(out.success(), c.signal == 0 && c.status == 0);
    }
}

TEST(ProcessRunner, DrainsLargeOutputOnBothStreamsWithoutStalling) {
    // Far beyond a pipe's buffer on each stream, and the stream the child
    // writes first is the one a sequential reader would read last.
    const size_t big = 3 << 20;
    const std::string script = "head -c " + std::to_string(big) + " /dev/zero | tr '\\0' e >&2; " +
                               "head -c " + std::to_string(big) + " /dev/zero | tr '\\0' o; " +
                               "echo tail >&2";
    ProcessOutput out = run_ok("/bin/sh", {"-c", script});
    EXPECT_TRUE(out.success());
    ASSERT_EQ(out.out.size(), big);
    ASSERT_EQ(out.err.size(), big + 5);
    EXPECT_EQ(out.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(out.err.substr(big), "tail\n");
}

TEST(ProcessRunner, AHelperLeftRunningWithOurStandardErrorDoesNotHoldUpTheResult) {
    // As a tool that starts a server of its own: the helper keeps the
    // child's standard error, yet the child's end is the result's end.
    ProcessOutput out =
        run_ok("/bin/sh", {"-c", "sleep 20 >/dev/null & echo $!; echo started >&2"});
    ASSERT_TRUE(out.success());
    EXPECT_EQ(out.err, "started\n");
    const pid_t helper = static_cast<pid_t>(std::stol(out.out));
    EXPECT_EQ(::kill(helper, 0), 0) << "the result waited for the helper to end";
    ::kill(helper, SIGKILL);
}

// Gone, or ended and only waiting for a parent that no longer reaps.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST(ProcessRunner, StoppingChildrenEndsThemAndWhatTheyStarted) {
    TempFolder dir;
    const std::string pid_file = dir / "helper.pid";
    // A child that starts a helper in its own group and waits for it, as a
    // copy would wait for its phone. The helper holds none of the child's
    // output, so the child's end is the run's end: a helper left running by
    // a stop that reached only the child shows, instead of keeping the run
    // waiting until it ends by itself.
    Result<ProcessOutput> result = Error("not run");
    std::thread running([&] {
        result = ProcessRunner::system().run(
            "/bin/sh", {"-c", "sleep 60 >/dev/null 2>&1 & echo $! > \"$1\"; wait", "sh", pid_file});
    });
    pid_t helper = 0;
    for (int i = 0; i < 1000 && !(std::ifstream(pid_file) >> helper); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(helper, 0);
    EXPECT_EQ(running_children(), 1);

    stop_children(SIGTERM);
    running.join();
    ASSERT_TRUE(result.ok()) << result.error().alt();
    EXPECT_EQ(result->signal, SIGTERM);
    EXPECT_EQ(running_children(), 0);
    for (int i = 0; i < 1000 && !ended(helper); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended(helper)) << "the helper " << helper << " still runs";
    if (!ended(helper)) ::kill(helper, SIGKILL);
}

TEST(ProcessRunner, StandardInputIsEmptyAndOptionsApply) {
    TempFolder dir;
    // cat would wait for ever on an inherited terminal or pipe.
    EXPECT_EQ(run_ok("cat", {}).out, "");

    EXPECT_EQ(run_ok("pwd", {}, in_folder(dir.path())).out,
              std::filesystem::canonical(dir.path()).string() + "\n");

    ProcessOutput env = run_ok("/bin/sh", {"-c", "printf '%s|%s' \"$KORVEL_X\" \"${PATH:+set}\""},
                               with_env({{"KORVEL_X", "a b$c"}}));
    EXPECT_EQ(env.out, "a b$c|set");  // our own variables are kept too

    const std::string file = dir / "out.bin";
    {
        std::ofstream old(file);
        old << "older and longer content";
    }
    ProcessOutput to_file =
        run_ok("/bin/sh", {"-c", "printf data; printf warn >&2"}, output_to(file));
    EXPECT_EQ(read_file(file).value_or(""), "data");
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(to_file.err, "warn");

    auto bad_file = ProcessRunner::system().run("true", {}, output_to(dir / "no/such/dir"));
    EXPECT_FALSE(bad_file.ok());

    // Standard input from a file is read whole, every byte as it is.
    const std::string input = dir / "in.bin";
    const std::string bytes = std::string("a\0b\xff\n", 5) + std::string(200000, 'z');
    korvel_testing::write_file(input, bytes);
    ProcessOptions from_file;
    from_file.stdin_file = input;
    EXPECT_EQ(run_ok("cat", {}, from_file).out, bytes);
    from_file.stdin_file = dir / "no-such-input";
    auto no_input = ProcessRunner::system().run("cat", {}, from_file);
    ASSERT_FALSE(no_input.ok());
    EXPECT_EQ(no_input.error().message(), dir / "no-such-input" + ": No such file or directory");
}

// The descriptors of this process that a child would inherit.
std::set<int> inheritable_fds() {
    std::set<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

TEST(ProcessRunner, ChildrenInheritNoOtherDescriptors) {
    // Every descriptor the runner opens is close-on-exec: the child sees its
    // three streams, whatever this process itself was started with, and the
    // folder that ls opens at the lowest free number.
    std::set<int> allowed = inheritable_fds();
    allowed.insert({0, 1, 2});
    int lowest_free = 0;
    while (allowed.count(lowest_free)) ++lowest_free;
    allowed.insert(lowest_free);

    ProcessOutput out = run_ok("ls", {"/proc/self/fd"});
    std::istringstream lines(out.out);
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(allowed.count(std::stoi(l))) << l;
}

TEST(ProcessRunner, FindsProgramsOnASearchPath) {
    TempFolder dir;
    const std::string exe = dir / "tool";
    const std::string plain = dir / "plain";
    std::ofstream(exe) << "#!/bin/sh\n";
    std::ofstream(plain) << "data";
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::permissions(dir / "sub", std::filesystem::perms::owner_all);

    struct Case {
        const char* name;
        std::string program, path_var;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"found in the second entry", "tool", "/nonexistent:" + dir.path(), exe},
        {"not executable is skipped", "plain", dir.path(), std::nullopt},
        {"a folder is skipped", "sub", dir.path(), std::nullopt},
        {"absent", "nothing", dir.path(), std::nullopt},
        {"empty name", "", dir.path(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_in_path(c.program, c.path_var), c.found);
    }
}

}  // namespace
