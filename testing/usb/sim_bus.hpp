// A simulated USB bus behind the `UsbHost` interface, with the packet model
// of a real bus so transport faults show:
// - the device side queues writes on an IN endpoint; a write is cut into
//   packets of the endpoint's size, the last one short, or a zero-length
//   packet after a write that ends on a packet boundary (unless told not to);
// - a host IN transfer takes whole packets and completes when it is full, on
//   a short packet or on a zero-length packet; a packet larger than the room
//   left overflows it;
// - a host OUT transfer of n bytes reaches the device function at once (0
//   bytes is a zero-length packet), which may accept, withhold or stall it.
// Completions come back in submission order. Bulk waits that would block
// advance the fake clock by their time-out and return at once; interrupt
// endpoints wait in real time, since their traffic comes from other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/usb.hpp"
#include "testing/lib/fake_clock.hpp"

namespace korvel_testing {

namespace usb = korvel_core::usb;

// A run of bytes inside a device-side write: a view into shared bytes, or
// bytes generated on demand (so a phone can serve gigabytes it never holds).
struct Piece {
    using Fill = std::function<void(uint64_t at, uint8_t* out, size_t count)>;

    std::shared_ptr<const std::vector<uint8_t>> bytes;  // when set: bytes[offset, offset+length)
    Fill fill;                                          // otherwise: fill(offset + i, ...)
    uint64_t offset = 0;
    uint64_t length = 0;

    static Piece copy_of(std::vector<uint8_t> bytes);
    static Piece view(std::shared_ptr<const std::vector<uint8_t>> bytes, uint64_t offset,
                      uint64_t length);
    static Piece generated(Fill fill, uint64_t offset, uint64_t length);
    void copy_to(uint64_t from, uint8_t* out, size_t count) const;
};

// One device-side write on an IN endpoint.
struct InWrite {
    std::vector<Piece> pieces;
    // Send a zero-length packet after the write when it ends on a packet
    // boundary (what the protocol asks; a faulty phone may not).
    bool zlp = true;
    // Instead of data: the next IN transfer completes with a stall.
    bool stall = false;

    uint64_t size() const;
    static InWrite of(std::vector<uint8_t> bytes, bool zlp = true);
};

enum class OutOutcome { Accept, Withhold, Stall };

// The device side of a simulated device. Called with the device's lock held.
class SimFunction {
  public:
    virtual ~SimFunction() = default;
    // One host OUT transfer arrived on `address`.
    virtual OutOutcome on_out(uint8_t address, std::span<const uint8_t> bytes) = 0;
};

struct EndpointStats {
    std::vector<size_t> submitted;  // lengths of queued transfers, in order
    std::vector<size_t> blocking;   // lengths of blocking transfers, in order
    size_t peak_pending = 0;
    std::vector<std::chrono::milliseconds> waits;  // time-out of every wait, in order
    // For each successful completion a wait returned: transfers still pending.
    std::vector<size_t> pending_after_completion;
    size_t cancel_calls = 0;
};

struct SimInterface {
    usb::InterfaceInfo info;
    std::vector<usb::EndpointDescriptor> endpoints;
};

class SimBus;

// One device on the bus: the device-side view of its endpoints.
class SimDevice {
  public:
    const usb::DeviceInfo& info() const { return info_; }
    void set_function(SimFunction* function);

    // Device-side traffic.
    void push_in(uint8_t address, InWrite write);
    void unplug();
    bool unplugged() const;

    // Another process holds the interface: claims fail until cleared.
    void set_claimed_elsewhere(uint8_t interface_number, bool held);
    void set_open_fails(bool fails);

    EndpointStats stats(uint8_t address) const;
    // Bytes queued on an IN endpoint that no transfer has taken yet.
    uint64_t unread_in(uint8_t address) const;
    // What the host did with its handles, in order: "open device", "claim 0",
    // "open endpoint 0x81", "close endpoint 0x81", "release 0", "close device".
    std::vector<std::string> lifecycle() const;

    // The lock the device function's state lives under; callbacks run with it.
    std::recursive_mutex& mutex() const { return mutex_; }

  private:
    friend class SimBus;
    friend class SimDeviceHandle;
    friend class SimInterfaceHandle;
    friend class SimEndpointHandle;

    struct Transfer {
        uint64_t id = 0;
        std::vector<uint8_t> buffer;
        size_t length = 0;
        size_t filled = 0;
        bool done = false;
        usb::TransferStatus status = usb::TransferStatus::Completed;
    };
    struct Endpoint {
        usb::EndpointDescriptor descriptor;
        bool open = false;
        std::deque<Transfer> queue;
        std::deque<InWrite> in;
        uint64_t consumed = 0;     // bytes of in.front() already taken
        bool interrupted = false;  // the next or current wait returns at once
        EndpointStats stats;
    };
    struct InterfaceState {
        SimInterface described;
        bool claimed = false;
        bool claimed_elsewhere = false;
    };

    SimDevice(SimBus& bus, usb::DeviceInfo info, std::vector<SimInterface> interfaces);
    Endpoint& endpoint(uint8_t address);
    const Endpoint& endpoint(uint8_t address) const;
    bool is_in(const Endpoint& ep) const { return ep.descriptor.direction == usb::Direction::In; }
    bool real_time(const Endpoint& ep) const;

    // Host side, under the lock.
    void submit(Endpoint& ep, uint64_t id, std::vector<uint8_t> buffer, size_t length,
                bool blocking = false);
    void pump(Endpoint& ep);
    bool fill(Endpoint& ep, Transfer& t);
    void finish_all(Endpoint& ep, usb::TransferStatus status);
    std::optional<usb::Completion> wait(Endpoint& ep, std::chrono::milliseconds timeout);
    usb::Completion transfer(Endpoint& ep, std::vector<uint8_t> buffer, size_t length,
                             std::chrono::milliseconds timeout);
    bool wait_until_done(Endpoint& ep, uint64_t id, std::chrono::milliseconds timeout,
                         std::unique_lock<std::recursive_mutex>& lock);

    SimBus& bus_;
    usb::DeviceInfo info_;
    std::vector<InterfaceState> interfaces_;
    std::deque<Endpoint> endpoints_;
    SimFunction* function_ = nullptr;
    bool unplugged_ = false;
    bool open_fails_ = false;
    uint64_t next_transfer_id_ = 1;
    std::vector<std::string> lifecycle_;
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
};

// The bus: a `UsbHost` whose devices are simulated. Devices live as long as
// the bus; every handle the host side gets must go before it.
class SimBus final : public usb::UsbHost {
  public:
    // `clock` (optional) is advanced by bulk waits that would block.
    explicit SimBus(FakeClock* clock = nullptr) : clock_(clock) {}
    ~SimBus() override;

    SimDevice& plug(usb::DeviceInfo info, std::vector<SimInterface> interfaces);
    void set_enumerate_fails(bool fails) { enumerate_fails_ = fails; }

    korvel_core::Result<std::vector<usb::DeviceInfo>> enumerate() override;
    korvel_core::Result<std::unique_ptr<usb::Device>> open(const usb::DeviceInfo& device) override;

    FakeClock* clock() const { return clock_; }

  private:
    // The devices plugged so far. Devices are never removed, so the pointers
    // stay good after the lock is let go.
    std::vector<SimDevice*> devices();

    FakeClock* clock_;
    std::atomic<bool> enumerate_fails_ = false;
    // Lock order: a device's lock may be held while this one is taken (a
    // phone plugs itself back in from inside its device function), never the
    // other way round, so the bus lets go of this lock before it asks a
    // device anything.
    std::mutex devices_mutex_;
    std::deque<std::unique_ptr<SimDevice>> devices_;
};

// One claim of a simulated device's interface as a host holds it, with two
// of its endpoints open. Members go in reverse: endpoints, then the claim,
// then the device, as the host requires.
struct SimClaim {
    std::unique_ptr<usb::Device> device;
    std::unique_ptr<usb::Interface> interface;
    std::unique_ptr<usb::Endpoint> in;
    std::unique_ptr<usb::Endpoint> out;
};

korvel_core::Result<SimClaim> claim_sim_device(SimBus& bus, const usb::DeviceInfo& device,
                                               uint8_t interface_number, uint8_t in, uint8_t out);

}  // namespace korvel_testing
