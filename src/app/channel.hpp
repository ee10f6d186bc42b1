// An unbounded queue from any number of worker threads to one receiver.
//
//     auto [tx, rx] = make_channel<BackendMsg>();
//     std::thread([tx] { tx.send(...); }).detach();
//     while (auto msg = rx.try_recv()) apply(*msg);
//
// Sending never blocks and never fails while the receiver exists; once the
// receiver is gone a send answers false, so a thread that only reports can
// tell that nobody listens any more and stop. Taking a message never blocks
// either: the main thread polls at each repaint. `wait_nonempty` is for
// tests, which need to know that a worker has reported, and for quitting,
// which waits a bounded time for stopped workers to clean up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> queue;
    bool receiver_alive = true;
    std::size_t senders = 0;
};
}  // namespace detail

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }

    // False, with the message dropped, when the receiver is gone.
    bool send(T message) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(message));
        }
        state_->arrived.notify_all();
        return true;
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    // The oldest message, or none when the queue is empty right now.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        return message;
    }

    // True once no sender is left and nothing is queued.
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    // Blocks until at least `count` messages are queued or `timeout` passes;
    // answers whether they are there. The running explorer never waits on
    // its workers, except briefly while it quits.
    bool wait_nonempty(std::chrono::milliseconds timeout, std::size_t count = 1) {
        std::unique_lock lock(state_->mutex);
        return state_->arrived.wait_for(lock, timeout,
                                        [&] { return state_->queue.size() >= count; });
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvel
