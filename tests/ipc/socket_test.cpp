// One reply line over a real stream socket pair: the reader stops at the
// first line feed, and an agent that never sends one cannot make the line
// grow without end.
#include "ipc/socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace korvel_core;
using namespace korvel_core::ipc;

namespace {

// A connected pair: the client's stream and the agent's end.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = std::make_unique<UnixStream>(fds[0]);
        agent = std::make_unique<UnixStream>(fds[1]);
    }
    std::unique_ptr<UnixStream> client, agent;
};

}  // namespace

TEST(UnixStream, ReadsOneLineUpToTheCap) {
    struct Case {
        const char* name;
        std::string sent;
        size_t cap;
        std::optional<std::string> want;  // none: the cap's error
    } cases[] = {
        {"a line and what follows it", "{\"status\":\"done\"}\nmore", 100,
         "{\"status\":\"done\"}\n"},
        {"a line of exactly the cap, line feed included", std::string(99, 'x') + "\n", 100,
         std::string(99, 'x') + "\n"},
        {"a line one byte over", std::string(100, 'x') + "\n", 100, std::nullopt},
        {"no line feed before the end", "abc", 100, "abc"},
        {"no line feed and past the cap before the end", std::string(101, 'x'), 100, std::nullopt},
        {"nothing", "", 100, ""},
    };
    for (const auto& c : cases) {
        Pair p;
        ASSERT_TRUE(p.agent->write_all(c.sent).ok());
        p.agent.reset();
        auto line = p.client->read_line(c.cap);
        if (c.want) {
            ASSERT_TRUE(line.ok()) << c.name << ": " << line.error().alt();
            EXPECT_EQ(*line, *c.want) << c.name;
        } else {
            ASSERT_FALSE(line.ok()) << c.name;
            EXPECT_EQ(line.error().alt(), "the reply line is longer than 100 bytes") << c.name;
        }
    }
}

// An agent that streams bytes without a line feed and never closes: the
// reader gives up at the cap instead of holding everything.
TEST(UnixStream, AnEndlessLineEndsAtTheCap) {
    Pair p;
    std::thread agent([stream = std::move(p.agent)] {
        const std::string chunk(65536, 'x');
        while (stream->write_all(chunk).ok()) {
        }
    });
    auto line = p.client->read_line(1 << 20);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().alt(), "the reply line is longer than 1048576 bytes");
    p.client.reset();  // the agent's next write fails and it ends
    agent.join();
}
