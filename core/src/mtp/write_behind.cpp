/*
 * Runs a download's sink writes on one background thread, so the caller can queue the next USB
 * transfer meanwhile. write queues a buffer and counts it as busy; run takes jobs in order, calls
 * the sink outside the lock, hands the buffer back through done_ for reclaim, and wakes waiters.
 * The first failure is kept: later writes return it and give their buffer back unwritten, and the
 * thread skips the sink for jobs already queued. begin sets the sink before writes; finish waits
 * for every queued job, then clears the sink and the failure, while drain waits without clearing.
 */
#include "mtp/write_behind.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace korvel_core::mtp {

std::unique_ptr<WriteBehind> WriteBehind::start() {
    std::unique_ptr<WriteBehind> writer(new WriteBehind());
    try {
        writer->thread_ = std::thread(&WriteBehind::run, writer.get());
    } catch (const std::system_error&) {
        return nullptr;
    }
    return writer;
}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

void WriteBehind::begin(const ByteSink& sink) {
    std::lock_guard lock(mutex_);
    sink_ = &sink;
    failure_.reset();
}

Status WriteBehind::write(std::vector<uint8_t> buffer, size_t offset, size_t length) {
    {
        std::lock_guard lock(mutex_);
        if (failure_) {
            done_.push_back(std::move(buffer));
            return *failure_;
        }
        jobs_.push_back(Job{std::move(buffer), offset, length});
        ++busy_;
    }
    queued_.notify_one();
    return {};
}

size_t WriteBehind::backlog() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

bool WriteBehind::failed() const {
    std::lock_guard lock(mutex_);
    return failure_.has_value();
}

std::optional<std::vector<uint8_t>> WriteBehind::reclaim(bool wait) {
    std::unique_lock lock(mutex_);
    // With wait, blocks until a buffer comes back or nothing is in flight; if busy_ is zero and
    // done_ is empty, it gives nullopt.
    if (wait) written_.wait(lock, [&] { return !done_.empty() || busy_ == 0; });
    if (done_.empty()) return std::nullopt;
    std::vector<uint8_t> buffer = std::move(done_.back());
    done_.pop_back();
    return buffer;
}

Status WriteBehind::finish() {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return busy_ == 0; });
    sink_ = nullptr;
    std::optional<Error> failure = std::exchange(failure_, std::nullopt);
    if (failure) return std::move(*failure);
    return {};
}

Status WriteBehind::drain() {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return busy_ == 0; });
    if (failure_) return *failure_;
    return {};
}

void WriteBehind::run() {
    pthread_setname_np(pthread_self(), "mtp-write");
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // Stopping takes effect only once the queue is empty, so jobs queued before destruction
        // are still written (or skipped after a failure) and release their busy count.
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        const ByteSink* sink = sink_;
        // After a failure the sink is never called again: the download has
        // ended with that failure.
        bool skip = failure_.has_value();
        lock.unlock();
        Status written;
        if (!skip) {
            // An exception must not end the process from this thread; it
            // ends the download as a failed write would.
            try {
                written =
                    (*sink)(std::span<const uint8_t>(job.buffer.data() + job.offset, job.length));
            } catch (const std::exception& e) {
                written = Error(e.what());
            }
        }
        lock.lock();
        // The first failure stays until begin or finish clears it; later ones are dropped.
        if (!written.ok() && !failure_) failure_ = std::move(written).error();
        done_.push_back(std::move(job.buffer));
        --busy_;
        // Woken outside the lock, so the owner does not wake only to wait
        // for it.
        lock.unlock();
        written_.notify_all();
        lock.lock();
    }
}

}  // namespace korvel_core::mtp
