// A download's local writes behind the receiving thread.
#include "mtp/write_behind.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace korvel_core::mtp {
namespace {

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A sink that holds its first write until `release` and records what it got
// and on which thread.
struct HeldSink {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::string got;
    std::thread::id thread;
    int calls = 0;
    int fail_at = 0;  // the call that fails; 0: none

    ByteSink sink() {
        return [this](std::span<const uint8_t> bytes) -> Status {
            if (++calls == 1) released.wait();
            thread = std::this_thread::get_id();
            if (calls == fail_at) return Error("disk full");
            got.append(bytes.begin(), bytes.end());
            return {};
        };
    }
};

TEST(WriteBehind, WritesInOrderOnItsOwnThreadWhileTheCallerGoesOn) {
    std::unique_ptr<WriteBehind> writer = WriteBehind::start();
    ASSERT_NE(writer, nullptr);
    HeldSink held;
    ByteSink sink = held.sink();
    writer->begin(sink);
    // The first write is held: queueing the others does not wait for it.
    EXPECT_TRUE(writer->write(bytes_of("xxhello"), 2, 5).ok());
    EXPECT_TRUE(writer->write(bytes_of(", "), 0, 2).ok());
    EXPECT_TRUE(writer->write(bytes_of("world!yy"), 0, 6).ok());
    EXPECT_GE(writer->backlog(), 1u);
    held.release.set_value();
    EXPECT_TRUE(writer->finish().ok());
    EXPECT_EQ(held.got, "hello, world!");
    EXPECT_NE(held.thread, std::this_thread::get_id());
    EXPECT_EQ(writer->backlog(), 0u);
    // Every buffer comes back for the next transfers.
    int reclaimed = 0;
    while (writer->reclaim(false)) ++reclaimed;
    EXPECT_EQ(reclaimed, 3);
}

TEST(WriteBehind, AFailedWriteEndsTheDownloadAndTheSinkHearsNoMore) {
    std::unique_ptr<WriteBehind> writer = WriteBehind::start();
    ASSERT_NE(writer, nullptr);
    HeldSink held;
    held.fail_at = 2;
    ByteSink sink = held.sink();
    writer->begin(sink);
    ASSERT_TRUE(writer->write(bytes_of("one"), 0, 3).ok());
    ASSERT_TRUE(writer->write(bytes_of("two"), 0, 3).ok());
    ASSERT_TRUE(writer->write(bytes_of("three"), 0, 5).ok());
    held.release.set_value();
    // Wait for the failure through the buffers it gives back.
    for (int back = 0; back < 3;) {
        if (writer->reclaim(true)) ++back;
    }
    EXPECT_TRUE(writer->failed());
    Status refused = writer->write(bytes_of("four"), 0, 4);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "disk full");
    Status finished = writer->finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().message(), "disk full");
    EXPECT_EQ(held.got, "one");
    EXPECT_EQ(held.calls, 2);
    EXPECT_TRUE(writer->reclaim(false).has_value());  // the refused buffer

    // The next download starts clean.
    std::string next;
    ByteSink into_next = [&](std::span<const uint8_t> b) {
        next.append(b.begin(), b.end());
        return Status();
    };
    writer->begin(into_next);
    EXPECT_TRUE(writer->write(bytes_of("again"), 0, 5).ok());
    EXPECT_TRUE(writer->finish().ok());
    EXPECT_EQ(next, "again");
}

}  // namespace
}  // namespace korvel_core::mtp
