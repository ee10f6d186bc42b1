/*
 * Checks where SharedMtp puts the temporary file of a transfer, what that file looks like, and
 * when it is removed, both through a FakeAgent on a socket and in process. Hooks on a FakeBackend
 * look at the staging file at the moment the backend is called, and record its path, type, mode
 * and owner in a Seen. Each case builds fresh temporary folders. Other tests cover how staging
 * files are named per process, skipping a name already taken, sweeping files left by dead
 * processes through flock, and a temporary folder too small for an upload.
 */
#include "ipc/staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ipc/shared_mtp.hpp"
#include "testing/agent/fake_agent.hpp"
#include "testing/backend/fake_backend.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

using namespace korvel_core;
using namespace korvel_core::ipc;
using namespace korvel_testing;
namespace fs = std::filesystem;

namespace {

// One phone, S1, holding one file. Every test that needs a backend starts from this.
std::shared_ptr<FakeBackend> phone() {
    auto b = std::make_shared<FakeBackend>();
    b->add_phone("S1", "Pixel").add_file("S1", "/sdcard/a.txt", "phone data");
    return b;
}

// The staging file as the backend found it when a transfer reached it.
struct Seen {
    bool regular = false;
    mode_t mode = 0;
    uid_t owner = 0;
    std::string path;
};

// The returned hooks run while the backend handles the call, so they see the staging file before
// it is removed. The path is the last recorded call's argument: index 2 for both pulls and index 1
// for a push. lstat does not follow links, so a symlink in its place would show as not regular.
void watch_staging(FakeBackend& b, Seen& seen) {
    auto look = [&b, &seen](size_t arg) {
        return [&b, &seen, arg] {
            seen.path = b.calls().back().args[arg];
            struct stat st {};
            // If the file is gone, path still stays recorded, so the folder checks can still run.
            if (::lstat(seen.path.c_str(), &st) != 0) return;
            seen.regular = S_ISREG(st.st_mode);
            // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid
            // and sticky bits, so 0600 compares exactly.
            seen.mode = st.st_mode & 07777;
            seen.owner = st.st_uid;
        };
    };
    b.on_call(BackendOp::Pull, look(2));
    b.on_call(BackendOp::PullHead, look(2));
    b.on_call(BackendOp::Push, look(1));
}

TEST(Staging, AnUploadIsStagedPrivatelyBesideTheSocketAndAlwaysRemoved) {
    struct Case {
        const char* name;
        bool through_agent;
        bool fails;
    } cases[] = {
        {"upload via agent", true, false},
        {"failed upload via agent", true, true},
        {"upload in process", false, false},
        {"failed upload in process", false, true},
    };
    for (const auto& c : cases) {
        TempFolder sockets, work;
        auto backend = phone();
        Seen seen;
        watch_staging(*backend, seen);
        if (c.fails) backend->fail(BackendOp::Push, Error("phone said no"));
        std::optional<FakeAgent> agent;
        // Through the agent, the client is given a fresh backend of its own, so any push the
        // watched backend sees came over the socket. In process, the client calls the watched
        // backend directly.
        if (c.through_agent) agent.emplace(socket_path_in(sockets.path()), backend);
        SharedMtp client(socket_path_in(sockets.path()), c.through_agent ? phone() : backend);

        write_file(work / "up", "up");
        Status s = client.push("S1", work / "up", "/sdcard/up");
        EXPECT_EQ(s.ok(), !c.fails) << c.name;
        EXPECT_EQ(fs::path(seen.path).parent_path(), sockets.path()) << c.name;
        EXPECT_TRUE(seen.regular) << c.name;
        EXPECT_EQ(seen.mode, 0600u) << c.name;
        EXPECT_EQ(seen.owner, ::geteuid()) << c.name;
        // The agent is destroyed before the socket folder is checked. That folder must end up
        // empty, with no staging file left even after a failed push.
        agent.reset();
        EXPECT_TRUE(files_in(sockets.path()).empty()) << c.name;
        // The upload's source is left as it was, with nothing added beside it.
        EXPECT_EQ(files_in(work.path()), std::vector<std::string>{"up"}) << c.name;
    }
}

// A download is written beside its destination under a hidden name and takes
// its place by a rename on one file system, by the rules of a download
// written in place: the mode of the file it replaces, never over a pipe.
TEST(Staging, ADownloadIsStagedBesideItsDestinationAndTakesItsPlaceLikeAnyDownload) {
    struct Case {
        const char* name;
        bool through_agent;
        std::optional<BackendOp> failing;
        // Runs the transfer into dest and returns its status.
        std::function<Status(SharedMtp&, const std::string& dest)> run;
        // Prepares whatever already sits at the destination before the transfer.
        std::function<void(const std::string& dest)> before;
        std::string expected;  // the destination afterwards, or the error
        // Only read for cases that succeed; failing cases leave it at 0.
        mode_t mode = 0;       // the destination's mode afterwards
    };
    auto pull = [](SharedMtp& c, const std::string& d) { return c.pull("S1", "/sdcard/a.txt", d); };
    auto head = [](SharedMtp& c, const std::string& d) {
        return c.pull_head("S1", "/sdcard/a.txt", d, 4);
    };
    auto nothing = [](const std::string&) {};
    // An existing file with mode 0664. The replacement must keep 0664 rather than get a new file's
    // 0644.
    auto shared = [](const std::string& d) {
        write_file(d, "old");
        ::chmod(d.c_str(), 0664);
    };
    // A FIFO at the destination. The download must refuse it and must not rename over it.
    auto pipe = [](const std::string& d) { ::mkfifo(d.c_str(), 0600); };
    const Case cases[] = {
        {"download via agent", true, std::nullopt, pull, nothing, "phone data", 0644},
        {"failed download via agent", true, BackendOp::Pull, pull, nothing, "phone said no"},
        {"download in process", false, std::nullopt, pull, nothing, "phone data", 0644},
        {"failed download in process", false, BackendOp::Pull, pull, nothing, "phone said no"},
        {"head via agent", true, std::nullopt, head, nothing, "phon", 0644},
        {"failed head in process", false, BackendOp::PullHead, head, nothing, "phone said no"},
        {"over a group's file via agent", true, std::nullopt, pull, shared, "phone data", 0664},
        {"over a group's file in process", false, std::nullopt, pull, shared, "phone data", 0664},
        {"over a pipe via agent", true, std::nullopt, pull, pipe, "is not a regular file"},
        {"over a pipe in process", false, std::nullopt, pull, pipe, "is not a regular file"},
    };
    // Fixing the umask at 022 makes the expected 0644 for a new download independent of the
    // runner's umask. It is restored after the loop.
    const mode_t saved = ::umask(022);
    for (const auto& c : cases) {
        TempFolder sockets, work;
        auto backend = phone();
        Seen seen;
        watch_staging(*backend, seen);
        if (c.failing) backend->fail(*c.failing, Error("phone said no"));
        std::optional<FakeAgent> agent;
        if (c.through_agent) agent.emplace(socket_path_in(sockets.path()), backend);
        SharedMtp client(socket_path_in(sockets.path()), c.through_agent ? phone() : backend);
        const std::string dest = work / "d";
        c.before(dest);

        Status s = c.run(client, dest);
        agent.reset();
        EXPECT_TRUE(files_in(sockets.path()).empty()) << c.name;
        if (!s.ok()) {
            EXPECT_NE(s.error().alt().find(c.expected), std::string::npos)
                << c.name << ": " << s.error().alt();
            // The hidden staging name must not show up in what the user is told.
            EXPECT_EQ(s.error().alt().find(".korvel-tmp"), std::string::npos) << s.error().alt();
            // After a failure, the work folder holds only what was there before (the FIFO counts
            // via symlink_status), so no staging file is left behind.
            EXPECT_EQ(files_in(work.path()).size(), fs::exists(fs::symlink_status(dest)) ? 1u : 0u)
                << c.name;
            continue;
        }
        EXPECT_EQ(read_file(dest), c.expected) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(dest.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(fs::path(seen.path).parent_path(), work.path()) << c.name;
        // For destination "d", the staging name starts ".d.korvel-tmp-" in the same folder, so the
        // final rename stays on one file system.
        EXPECT_TRUE(fs::path(seen.path).filename().string().starts_with(".d.korvel-tmp-"))
            << seen.path;
        EXPECT_EQ(files_in(work.path()), std::vector<std::string>{"d"}) << c.name;
    }
    ::umask(saved);
}

TEST(Staging, AProcessNamesItsFirstTwoTransfersZeroAndOne) {
    // A freshly started process (not a fork of this one), so the
    // process-wide counter has not moved yet. Its folders go before it
    // exits, which runs no destructor of theirs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                TempFolder sockets;
                TempFolder work;
                auto backend = phone();
                SharedMtp client(socket_path_in(sockets.path()), backend);
                write_file(work / "up", "up");
                ok = client.push("S1", work / "up", "/sdcard/up").ok() &&
                     !client.push("S1", work / "up", "/nowhere/up").ok();
                auto calls = backend->calls();
                std::string prefix =
                    strf("%s/korvel-transfer-%d-", sockets.path().c_str(), ::getpid());
                ok = ok && calls.size() == 2 && calls[0].args[1] == prefix + "0" &&
                     calls[1].args[1] == prefix + "1" && files_in(sockets.path()).empty();
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Staging, AStagingNameLeftByAnEarlierProcessIsSkipped) {
    TempFolder sockets;
    std::string sock = socket_path_in(sockets.path());
    // Whatever number comes next, an earlier process with our pid left it
    // behind, maybe as a link to a file of the user's.
    std::string next = staging_path(sock);
    // The number is bumped by one, so "...-5" from staging_path becomes "...-6". That is the name
    // create is expected to reach next, and it is made a symlink to a file that must survive.
    std::string taken = next.substr(0, next.rfind('-') + 1) +
                        std::to_string(std::stoull(next.substr(next.rfind('-') + 1)) + 1);
    write_file(sockets / "victim", "keep");
    ASSERT_EQ(::symlink((sockets / "victim").c_str(), taken.c_str()), 0);

    auto made = StagingFile::create(sock);
    ASSERT_TRUE(made.ok()) << made.error().alt();
    // create moves past the taken name instead of writing through the link, so the victim keeps
    // "keep".
    EXPECT_NE(made->path(), taken);
    EXPECT_EQ(read_file(sockets / "victim"), "keep");
}

// An upload cut by a kill leaves its staging file; the next one removes it,
// but never one that a live process holds, whatever process id its name
// carries (another PID namespace gives other numbers), nor one of ours.
TEST(Staging, AbandonedStagingFilesAreSweptAndOnesInUseKept) {
    TempFolder sockets;
    const std::string sock = socket_path_in(sockets.path());
    // The child exits at once, so after waitpid its pid names no live process, and names carrying
    // it look abandoned.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    const std::string ours = std::to_string(::getpid());
    // Each name here must survive a sweep for a different reason: it is locked, it carries our own
    // pid, its pid is not a number, its number is missing, or it is the socket.
    const std::vector<std::string> kept = {
        "korvel-transfer-" + dead + "-4",    // held by a live process
        "korvel-transfer-" + ours + "-900",  // this process's
        "korvel-transfer-x-1",
        "korvel-transfer-" + dead + "-",
        "korvel-mtp.sock",
    };
    for (const auto& name : kept) write_file(sockets / name, "keep");
    // This one is the only name that is dead, unlocked and well-formed, so it is the one the sweep
    // in create removes.
    write_file(sockets / ("korvel-transfer-" + dead + "-3"), "cut");
    // The pipe makes the parent wait until the holder has its exclusive flock. Without it, the
    // sweep could run first and delete kept[0].
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open((sockets / kept[0]).c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    {
        // The scope ends here, so this staging file is gone before the folder is listed. What
        // remains is exactly the kept names.
        auto made = StagingFile::create(sock);
        ASSERT_TRUE(made.ok()) << made.error().alt();
    }
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(sockets.path()), expected);

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Killing the holder releases its lock, so kept[0] is now abandoned and is the one file swept.
    // The "-900" name survives because it carries our pid.
    EXPECT_EQ(sweep_abandoned_staging(sockets.path()), 1);
    EXPECT_FALSE(fs::exists(sockets / kept[0]));

    // Another process's sweep leaves ours alone while we use it.
    TempFolder alone;
    auto made = StagingFile::create(socket_path_in(alone.path()));
    ASSERT_TRUE(made.ok()) << made.error().alt();
    pid_t sweeper = ::fork();
    // The child's exit code is its sweep count. It is a different process, so it must leave our
    // open staging file alone, which gives 0.
    if (sweeper == 0) ::_exit(sweep_abandoned_staging(alone.path()));
    int status = 0;
    ::waitpid(sweeper, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(made->path()));
}

// The temporary folder is often a small tmpfs. A download does not stage
// there; an upload does, and says so when it does not fit.
TEST(Staging, ASmallTemporaryFolderHoldsNoDownloadAndIsNamedWhenAnUploadFillsIt) {
    TempFolder sockets, work;
    // A 64 KiB tmpfs over the socket folder is too small for a 1 MiB file.
    if (::mount("tmpfs", sockets.path().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "): needs root";
    const std::string big(1 << 20, 'b');
    auto backend = std::make_shared<FakeBackend>();
    backend->add_phone("S1", "Pixel").add_file("S1", "/sdcard/big.bin", big);
    SharedMtp client(socket_path_in(sockets.path()), backend);

    // The download succeeds because it stages beside its destination in work, not in the small
    // folder.
    Status down = client.pull("S1", "/sdcard/big.bin", work / "big.bin");
    EXPECT_TRUE(down.ok()) << down.error().alt();
    EXPECT_EQ(read_file(work / "big.bin"), big);

    write_file(work / "up.bin", big);
    Status up = client.push("S1", work / "up.bin", "/sdcard/up.bin");
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().alt(),
              "the temporary folder " + sockets.path() + " is full: No space left on device");
    // Copying into the staging file fails first, so the backend never receives a push, and the
    // partial staging file is removed.
    for (const auto& call : backend->calls()) EXPECT_NE(call.op, BackendOp::Push);
    EXPECT_TRUE(files_in(sockets.path()).empty());
    // The lazy unmount lets TempFolder remove its directory afterwards.
    EXPECT_EQ(::umount2(sockets.path().c_str(), MNT_DETACH), 0);
}

}  // namespace
