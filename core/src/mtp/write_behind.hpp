// The local side of a queued download, off the receiving thread: the pieces
// of a data phase are handed to the download's sink on a thread of the link's
// own ("mtp-write"), in order, while the receiving thread replaces their
// transfers and goes on waiting. A write into the page cache costs about as
// much as receiving the bytes; done in line it would hold up the next
// completion, and with a USB stack that moves data only while a thread runs
// its event handling (the peer harness's), it would stop the phone's sending
// for as long as the write takes.
//
// A download read in pieces may keep one of these for all its pieces (see
// `UsbLink::stream_in`): the writes of one piece then run on while the next
// piece is asked for, and the download waits for them only at its end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/error.hpp"
#include "mtp/bytes.hpp"

namespace korvel_core::mtp {

class WriteBehind {
  public:
    // Starts the thread. Null when no thread can be started: the caller then
    // writes in line.
    static std::unique_ptr<WriteBehind> start();
    // Stops and joins the thread. Every download must have finished first.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Starts the writes of one download into `sink`, which must outlive
    // `finish`.
    void begin(const ByteSink& sink);
    // Queues bytes [offset, offset + length) of `buffer` for the sink, after
    // those queued before. Once a write failed, queues nothing more and gives
    // that failure; the buffer comes back through `reclaim` all the same.
    Status write(std::vector<uint8_t> buffer, size_t offset, size_t length);
    // Writes queued or under way.
    size_t backlog() const;
    // Whether a write of this download failed.
    bool failed() const;
    // A buffer whose bytes are written (or never will be, after a failure).
    // With `wait`, waits for one while writes are under way.
    std::optional<std::vector<uint8_t>> reclaim(bool wait);
    // Waits for every queued write and forgets the sink; gives the first
    // failure. The buffers stay for `reclaim`.
    Status finish();
    // Waits for every queued write and keeps the sink, for a caller that is
    // about to write in line; gives the first failure, which stays.
    Status drain();

  private:
    struct Job {
        std::vector<uint8_t> buffer;
        size_t offset = 0;
        size_t length = 0;
    };

    WriteBehind() = default;
    void run();

    mutable std::mutex mutex_;
    std::condition_variable queued_;   // the thread waits for a job or the stop
    std::condition_variable written_;  // the owner waits for a finished write
    std::deque<Job> jobs_;
    std::vector<std::vector<uint8_t>> done_;
    size_t busy_ = 0;  // jobs queued or being written
    const ByteSink* sink_ = nullptr;
    std::optional<Error> failure_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace korvel_core::mtp
