/*
 * Slows the bulk traffic of another USB host to the pace of one shared wire. Opening a device
 * wraps it, claiming an interface wraps that, and opening a bulk endpoint wraps it in a timed
 * endpoint. All of them hold the host's one `Wire`, so transfers on every endpoint of every device
 * queue for the same time on it. Each endpoint keeps the times of its submissions in order, and
 * its `wait` holds each completion back until its bytes would have crossed.
 */
#include "bench/mtp/limited_link.hpp"

#include <deque>
#include <thread>

namespace korvel_bench {

namespace usb = korvel_core::usb;
using korvel_core::Result;
using Clock = std::chrono::steady_clock;

namespace {

class LimitedEndpoint final : public usb::Endpoint {
  public:
    LimitedEndpoint(std::unique_ptr<usb::Endpoint> inner, std::shared_ptr<LimitedHost::Wire> wire)
        : inner_(std::move(inner)), wire_(std::move(wire)) {}

    const usb::EndpointDescriptor& descriptor() const override { return inner_->descriptor(); }
    // The submission time is noted so `wait` can date the crossing from it, not from when the
    // completion is collected.
    void submit(std::vector<uint8_t> buffer, size_t length) override {
        submitted_.push_back(Clock::now());
        inner_->submit(std::move(buffer), length);
    }
    std::optional<usb::Completion> wait(std::chrono::milliseconds timeout) override {
        std::optional<usb::Completion> c = inner_->wait(timeout);
        // A timed-out wait takes nothing from the queue, so the noted time stays for the
        // completion that comes later.
        if (!c) return c;
        // Completions are matched to submissions oldest first; popping even cancelled ones keeps
        // the two aligned.
        Clock::time_point since = submitted_.front();
        submitted_.pop_front();
        if (c->status == usb::TransferStatus::Cancelled) return c;
        Clock::time_point due;
        {
            std::lock_guard lock(wire_->mutex);
            // Crossing starts at submission or when the wire frees, whichever is later. At 40e6
            // B/s, 4,000,000 bytes on a free wire take 100 ms; with 100 µs latency the completion
            // returns 100.1 ms after submission.
            Clock::time_point start = std::max(since, wire_->free_at);
            auto crossing = std::chrono::duration<double>(static_cast<double>(c->actual) /
                                                          wire_->model.bytes_per_second);
            wire_->free_at = start + std::chrono::duration_cast<Clock::duration>(crossing);
            due = wire_->free_at + wire_->model.latency;
        }
        // Sleeping outside the lock lets other endpoints book the wire meanwhile.
        std::this_thread::sleep_until(due);
        return c;
    }
    size_t pending() const override { return inner_->pending(); }
    void cancel_all() override { inner_->cancel_all(); }
    void interrupt_wait() override { inner_->interrupt_wait(); }
    // Synchronous transfers go straight to the inner endpoint, with no time on the wire.
    usb::Completion transfer(std::vector<uint8_t> buffer, size_t length,
                             std::chrono::milliseconds timeout) override {
        return inner_->transfer(std::move(buffer), length, timeout);
    }

  private:
    std::unique_ptr<usb::Endpoint> inner_;
    std::shared_ptr<LimitedHost::Wire> wire_;
    std::deque<Clock::time_point> submitted_;
};

class LimitedInterface final : public usb::Interface {
  public:
    LimitedInterface(std::unique_ptr<usb::Interface> inner, std::shared_ptr<LimitedHost::Wire> wire)
        : inner_(std::move(inner)), wire_(std::move(wire)) {}
    const usb::InterfaceInfo& info() const override { return inner_->info(); }
    std::vector<usb::EndpointDescriptor> endpoints() const override { return inner_->endpoints(); }
    Result<std::unique_ptr<usb::Endpoint>> open_endpoint(uint8_t address) override {
        std::unique_ptr<usb::Endpoint> ep = KTRY(inner_->open_endpoint(address));
        // Endpoints that aren't bulk, such as interrupt ones, are returned unwrapped and never
        // wait for the wire.
        if (ep->descriptor().type != usb::TransferType::Bulk) return ep;
        return std::unique_ptr<usb::Endpoint>(
            std::make_unique<LimitedEndpoint>(std::move(ep), wire_));
    }

  private:
    std::unique_ptr<usb::Interface> inner_;
    std::shared_ptr<LimitedHost::Wire> wire_;
};

class LimitedDevice final : public usb::Device {
  public:
    LimitedDevice(std::unique_ptr<usb::Device> inner, std::shared_ptr<LimitedHost::Wire> wire)
        : inner_(std::move(inner)), wire_(std::move(wire)) {}
    const usb::DeviceInfo& info() const override { return inner_->info(); }
    Result<std::unique_ptr<usb::Interface>> claim(uint8_t number) override {
        std::unique_ptr<usb::Interface> i = KTRY(inner_->claim(number));
        return std::unique_ptr<usb::Interface>(
            std::make_unique<LimitedInterface>(std::move(i), wire_));
    }

  private:
    std::unique_ptr<usb::Device> inner_;
    std::shared_ptr<LimitedHost::Wire> wire_;
};

}  // namespace

LimitedHost::LimitedHost(usb::UsbHost& inner, LinkModel model)
    : inner_(inner), wire_(std::make_shared<Wire>()) {
    // Every device this host opens gets this same wire, so they share its rate.
    wire_->model = model;
}

Result<std::vector<usb::DeviceInfo>> LimitedHost::enumerate() {
    return inner_.enumerate();
}

Result<std::unique_ptr<usb::Device>> LimitedHost::open(const usb::DeviceInfo& device) {
    std::unique_ptr<usb::Device> d = KTRY(inner_.open(device));
    return std::unique_ptr<usb::Device>(std::make_unique<LimitedDevice>(std::move(d), wire_));
}

}  // namespace korvel_bench
