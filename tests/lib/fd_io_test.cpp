/*
 * Tests the descriptor helpers for reading, writing and copying against pipes fed from a second
 * thread. The first test checks how much the reads take before the pipe's end or a limit, the
 * second the error text: the system's own words, preceded by a name when the call is given one.
 * The third checks that a signal landing while a call blocks neither loses nor repeats a byte.
 * Helpers make pipes whose ends close themselves, bytes that show a misplaced piece, and a check
 * in /proc of whether a thread sleeps in the kernel.
 */
#include "lib/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "lib/unique_fd.hpp"
#include "testing/lib/temp_folder.hpp"

using namespace korvel_core;
using korvel_testing::TempFolder;

namespace {

// As read_all's limit this places no cap on the bytes read.
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Both ends are UniqueFd, so each closes on reset or when the Pipe goes; O_CLOEXEC keeps them out
// of programs run by exec.
struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Bytes that differ from place to place, so a lost or repeated piece shows.
std::string pattern(size_t size) {
    std::string out(size, '\0');
    // Byte i is 'a' + (7i + i/251) mod 26: i=1 gives 'h', and i=251 gives 'q' where the pure
    // 26-cycle would give 'p', so the sequence does not simply repeat every 26 bytes.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return out;
}

// Writes `text` into the pipe from another thread and closes its end, so
// the reader meets the end of the pipe after it; more than the pipe holds
// arrives in several pieces.
std::thread feed(Pipe& pipe, std::string text) {
    // The thread holds a reference to the Pipe, so it must be joined before the Pipe goes;
    // resetting the write end is what gives the reader its end of file.
    return std::thread([&pipe, text = std::move(text)] {
        EXPECT_TRUE(write_all(pipe.write.get(), text).ok());
        pipe.write.reset();
    });
}

// Atomic because the handler runs on the waiting thread while the main thread polls the count.
std::atomic<int> SIGNALS{0};
void count_signal(int) {
    SIGNALS.fetch_add(1);
}

// Whether the thread sleeps in the kernel, as one blocked in read() or
// write() does.
bool sleeping(pid_t tid) {
    std::string text =
        read_whole_file("/proc/self/task/" + std::to_string(tid) + "/stat").value_or("");
    // The state letter comes two places after the last ')', since the command name in parentheses
    // may itself hold one; an unreadable file gives empty text and so false.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// Turns a read's Result into a Status so it fits the table's one call type.
Status status_of(Result<std::string> read) {
    if (!read.ok()) return std::move(read).error();
    return {};
}

std::string text_of(Result<std::string> read) {
    return read.ok() ? *read : "error: " + read.error().alt();
}

}  // namespace

TEST(FdIo, ReadsTakeWhatThePipeHoldsUntilItsEnd) {
    struct Case {
        const char* behaviour;
        std::string written;
        size_t limit;  // of read_all
        std::string all;
        size_t wanted;      // by read_fully
        std::string fully;  // what read_fully got, or its error
    };
    // 300000 bytes are several times what a pipe holds by default, so the writer blocks and the
    // data comes in pieces.
    const std::string big = pattern(300000);
    const Case cases[] = {
        {"a pipe that ends before a chunk is full", "abc", kNoLimit, "abc", 3, "abc"},
        {"a pipe that ends before anything arrives", "", kNoLimit, "", 0, ""},
        {"more than a chunk and more than the pipe holds", big, kNoLimit, big, big.size(), big},
        {"the limit stops short of the end", "abcdef", 4, "abcd", 4, "abcd"},
        {"a pipe that ends early", "ab", kNoLimit, "ab", 4, "the file ended early"},
    };
    // Each case uses a fresh pipe for each helper, since the first read drains it and the writer
    // closes its end.
    for (const Case& c : cases) {
        {
            Pipe pipe;
            std::thread writer = feed(pipe, c.written);
            auto got = read_all(pipe.read.get(), c.limit);
            // Joined only after the read: with the large case the writer blocks until the reader
            // drains the pipe.
            writer.join();
            ASSERT_TRUE(got.ok()) << c.behaviour << ": " << got.error().alt();
            EXPECT_TRUE(*got == c.all) << c.behaviour;
        }
        {
            Pipe pipe;
            std::thread writer = feed(pipe, c.written);
            std::string buffer(c.wanted, '\0');
            Status got = read_fully(pipe.read.get(),
                                    {reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()});
            writer.join();
            // One string compares either the bytes read or the error; "ab" with 4 wanted must give
            // "the file ended early".
            EXPECT_TRUE((got.ok() ? buffer : got.error().alt()) == c.fully) << c.behaviour;
        }
    }
}

TEST(FdIo, FailuresSpeakTheSystemsWords) {
    TempFolder dir;
    Pipe pipe;
    uint8_t byte = 0;
    struct Case {
        const char* behaviour;
        std::function<Status()> call;
        std::string error;
    };
    // Each case uses an end in the direction it cannot go, so the system reports a bad descriptor.
    const Case cases[] = {
        {"a read from the writing end", [&] { return status_of(read_all(pipe.write.get())); },
         "Bad file descriptor"},
        {"a read of a fixed size from the writing end",
         [&] {
             return read_fully(pipe.write.get(), {&byte, 1});
         },
         "Bad file descriptor"},
        {"a write to the reading end, named",
         [&] {
             return write_fully(pipe.read.get(), {&byte, 1}, "save /x");
         },
         "save /x: Bad file descriptor"},
        {"a write to the reading end, unnamed", [&] { return write_all(pipe.read.get(), "x"); },
         "Bad file descriptor"},
        {"a named read of a fixed size from the writing end",
         [&] {
             return read_fully(pipe.write.get(), {&byte, 1}, "read /x");
         },
         "read /x: Bad file descriptor"},
        {"a file that is not there", [&] { return status_of(read_whole_file(dir / "missing")); },
         "open " + (dir / "missing") + ": No such file or directory"},
        {"a folder read as a file", [&] { return status_of(read_whole_file(dir.path())); },
         "read " + std::string(dir.path()) + ": Is a directory"},
        {"a copy into the reading end",
         [&] {
             // The source here reads fine, so the failure comes from the write side and carries
             // the write's name.
             UniqueFd in(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
             return copy_all(in.get(), pipe.read.get());
         },
         "Bad file descriptor"},
        {"a named copy into the reading end",
         [&] {
             UniqueFd in(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
             return copy_all(in.get(), pipe.read.get(), "read /a", "write /b");
         },
         "write /b: Bad file descriptor"},
        {"a named copy from the writing end",
         [&] { return copy_all(pipe.write.get(), pipe.read.get(), "read /a", "write /b"); },
         "read /a: Bad file descriptor"},
    };
    for (const Case& c : cases) {
        Status got = c.call();
        ASSERT_FALSE(got.ok()) << c.behaviour;
        EXPECT_EQ(got.error().alt(), c.error) << c.behaviour;
    }
}

// A signal that lands while a read or write waits makes the call return
// early, with EINTR or with part of the bytes; either way the rest follows.
TEST(FdIo, ASignalInTheMiddleLosesNothing) {
    struct sigaction action = {};
    struct sigaction old = {};
    action.sa_handler = count_signal;  // no SA_RESTART: the call itself returns
    sigemptyset(&action.sa_mask);
    // The old action is kept to be put back after the cases.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    struct Case {
        const char* behaviour;
        bool interrupt_writer;
        std::string sent;
    };
    const Case cases[] = {
        // Little enough to fit the pipe, so a reader that gave up leaves the
        // test failing rather than stuck.
        {"a read that waits for the first byte", false, "after the signal"},
        {"a write that waits for room", true, pattern(1 << 20)},  // many times what a pipe holds
    };
    for (const Case& c : cases) {
        Pipe pipe;
        SIGNALS = 0;
        std::atomic<pid_t> tid{0};
        std::string read;
        Status written;
        // The waiter makes the call that is to block; its thread id is published so the main
        // thread can see when it sleeps.
        std::thread waiter([&] {
            tid = ::gettid();
            if (c.interrupt_writer) {
                written = write_all(pipe.write.get(), c.sent);
                pipe.write.reset();
            } else {
                read = text_of(read_all(pipe.read.get()));
            }
        });
        while (tid == 0 || !sleeping(tid)) std::this_thread::yield();
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        while (SIGNALS == 0) std::this_thread::yield();
        // Only after the handler has run does the main thread do the other half, which lets the
        // waiter finish; a helper that gave up on EINTR or a short count would leave read empty or
        // short.
        if (c.interrupt_writer) {
            read = text_of(read_all(pipe.read.get()));
        } else {
            EXPECT_TRUE(write_all(pipe.write.get(), c.sent).ok());
            pipe.write.reset();
        }
        waiter.join();
        // In the reading case written stays default-constructed, which counts as ok.
        EXPECT_TRUE(written.ok()) << c.behaviour;
        EXPECT_EQ(read.size(), c.sent.size()) << c.behaviour;
        EXPECT_TRUE(read == c.sent) << c.behaviour;
    }
    ::sigaction(SIGUSR1, &old, nullptr);
}
