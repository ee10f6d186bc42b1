/*
 * Checks that the client refuses an agent socket owned by another user once it has connected to
 * it. A forked child drops to the unprivileged "nobody" account, binds a FakeAgent in a
 * world-writable temporary folder, and signals readiness over a pipe. The parent then connects
 * through SharedMtp. The mkdir must fail with the other-user text and must not fall back to the
 * local backend. The child's exit status reports how many request lines its agent read, which must
 * be zero. The test needs root to switch users and is skipped otherwise.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/shared_mtp.hpp"
#include "testing/agent/fake_agent.hpp"
#include "testing/backend/fake_backend.hpp"
#include "testing/lib/temp_folder.hpp"

using namespace korvel_core;
using namespace korvel_core::ipc;
using namespace korvel_testing;

namespace {

TEST(Peer, AnAgentRunningAsAnotherUserGetsNoRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an agent as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);

    TempFolder sockets;
    ASSERT_EQ(::chmod(sockets.path().c_str(), 0777), 0);  // so the other user can bind there
    std::string sock = socket_path_in(sockets.path());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // The group is changed first, because after setuid gives up root, setgid is no longer
        // permitted. Exit codes 2 and 3 mark a failed child setup.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
        FakeAgent agent(sock, nullptr, FakeAgent::Start::Manual);
        agent.reply_with("{\"status\":\"done\"}\n");
        char b = 1;
        // The byte tells the parent that the agent is built and its reply is set, so the parent's
        // connection comes after that.
        if (::write(ready[1], &b, 1) != 1) ::_exit(3);
        agent.serve_one();
        // The exit status tells the parent how many request lines came in.
        ::_exit(static_cast<int>(agent.requests().size()));
    }
    ::close(ready[1]);
    char b = 0;
    // Blocks until the child's byte arrives, so the client never runs before the agent exists.
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);

    auto local = std::make_shared<FakeBackend>();
    local->add_phone("S1", "Pixel");
    SharedMtp client(sock, local);
    Status made = client.mkdir("S1", "/sdcard/x");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().alt(),
              "lost the connection to Korvel: the socket belongs to another user");
    EXPECT_TRUE(local->calls().empty()) << "refused after connecting: no fallback";

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit status 0 means the other user's agent read no request line at all.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "request lines the other user's agent read";
}

}  // namespace
