#include "ipc/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

void watch_staging(FakeBackend& b, Seen& seen) {
    auto look = [&b, &seen](size_t arg) {
        return [&b, &seen, arg] {
            seen.path = b.calls().back().args[arg];
            struct stat st {};
            if (::lstat(seen.path.c_str(), &st) != 0) return;
            seen.regular = S_ISREG(st.st_mode);
            seen.mode = st.st_mode & 07777;
            seen.owner = st.st_uid;
        };
    };
    b.on_call(BackendOp::Pull, look(2));
    b.on_call(BackendOp::PullHead, look(2));
    b.on_call(BackendOp::Push, look(1));
}

TEST(Staging, FilesArePrivateBesideTheSocketAndAlwaysRemoved) {
    struct Case {
        const char* name;
        bool through_agent;
        std::optional<BackendOp> failing;
        std::function<Status(SharedMtp&, const std::string& work)> run;
    };
    auto pull = [](SharedMtp& c, const std::string& w) {
        return c.pull("S1", "/sdcard/a.txt", w + "/d");
    };
    auto head = [](SharedMtp& c, const std::string& w) {
        return c.pull_head("S1", "/sdcard/a.txt", w + "/d", 4);
    };
    auto push = [](SharedMtp& c, const std::string& w) {
        write_file(w + "/up", "up");
        return c.push("S1", w + "/up", "/sdcard/up");
    };
    const Case cases[] = {
        {"download via agent", true, std::nullopt, pull},
        {"failed download via agent", true, BackendOp::Pull, pull},
        {"download in process", false, std::nullopt, pull},
        {"failed download in process", false, BackendOp::Pull, pull},
        {"head via agent", true, std::nullopt, head},
        {"failed head in process", false, BackendOp::PullHead, head},
        {"upload via agent", true, std::nullopt, push},
        {"failed upload via agent", true, BackendOp::Push, push},
        {"upload in process", false, std::nullopt, push},
        {"failed upload in process", false, BackendOp::Push, push},
    };
    for (const auto& c : cases) {
        TempFolder sockets, work;
        auto backend = phone();
        Seen seen;
        watch_staging(*backend, seen);
        if (c.failing) backend->fail(*c.failing, Error("phone said no"));
        std::optional<FakeAgent> agent;
        if (c.through_agent) agent.emplace(socket_path_in(sockets.path()), backend);
        SharedMtp client(socket_path_in(sockets.path()), c.through_agent ? phone() : backend);

        Status s = c.run(client, work.path());
        EXPECT_EQ(s.ok(), !c.failing) << c.name;
        EXPECT_EQ(fs::path(seen.path).parent_path(), sockets.path()) << c.name;
        EXPECT_TRUE(seen.regular) << c.name;
        EXPECT_EQ(seen.mode, 0600u) << c.name;
        EXPECT_EQ(seen.owner, ::geteuid()) << c.name;
        agent.reset();
        EXPECT_TRUE(files_in(sockets.path()).empty()) << c.name;
    }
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
                ok = client.pull("S1", "/sdcard/a.txt", work / "d").ok() &&
                     !client.push("S1", work / "up", "/nowhere/up").ok();
                auto calls = backend->calls();
                std::string prefix =
                    strf("%s/korvel-transfer-%d-", sockets.path().c_str(), ::getpid());
                ok = ok && calls.size() == 2 && calls[0].args[2] == prefix + "0" &&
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
    std::string taken = next.substr(0, next.rfind('-') + 1) +
                        std::to_string(std::stoull(next.substr(next.rfind('-') + 1)) + 1);
    write_file(sockets / "victim", "keep");
    ASSERT_EQ(::symlink((sockets / "victim").c_str(), taken.c_str()), 0);

    auto made = create_staging_file(sock);
    ASSERT_TRUE(made.ok()) << made.error().alt();
    EXPECT_NE(*made, taken);
    EXPECT_EQ(read_file(sockets / "victim"), "keep");
    ::unlink(made->c_str());
}

// A folder on another file system than `near`, or none when this machine
// has no second one we can write to.
std::optional<std::string> folder_on_other_fs(const std::string& near) {
    struct stat a {
    }, b{};
    if (::stat(near.c_str(), &a) != 0) return std::nullopt;
    for (const char* base : {"/dev/shm", "/run/user", "/run"}) {
        if (::stat(base, &b) != 0 || a.st_dev == b.st_dev) continue;
        std::string templ = std::string(base) + "/korvel-test-XXXXXX";
        if (::mkdtemp(templ.data())) return templ;
    }
    return std::nullopt;
}

TEST(Staging, ADownloadToAnotherFileSystemIsCopiedBesideTheDestinationThenRenamed) {
    TempFolder work;
    auto other = folder_on_other_fs(work.path());
    if (!other) GTEST_SKIP() << "no second writable file system";
    auto backend = phone();
    struct Case {
        const char* name;
        std::string dest;
        bool ok;
        std::string dest_after;
    };
    fs::create_directory(work / "folder");
    write_file(work / "old", "old contents");
    const Case cases[] = {
        {"new file", work / "new", true, "phone data"},
        {"replaces a file", work / "old", true, "phone data"},
        {"a folder in the way", work / "folder", false, ""},
    };
    for (const auto& c : cases) {
        SharedMtp client(socket_path_in(*other), backend);
        Status s = client.pull("S1", "/sdcard/a.txt", c.dest);
        EXPECT_EQ(s.ok(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(read_file(c.dest), c.dest_after) << c.name;
        } else {
            EXPECT_EQ(s.error().message(), "save " + c.dest + ": Is a directory") << c.name;
        }
        EXPECT_TRUE(files_in(*other).empty()) << c.name;
    }
    EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"folder", "new", "old"}));
    EXPECT_TRUE(fs::is_directory(work / "folder"));
    fs::remove_all(*other);
}

}  // namespace
