// USB host access: what the MTP driver needs of a USB stack, and nothing more.
// The MTP code talks only to these interfaces; platform/libusb implements them
// on libusb-1.0, testing/usb a simulated bus. Only a program picks one.
//
// Contract, shared by every implementation:
// - Transfers on one endpoint complete in submission order. `wait` returns the
//   next completion, or none when `timeout` passes first; a transfer whose wait
//   timed out stays queued, and its completion is what the next wait returns.
// - `pending` counts submitted transfers not yet returned by a `wait`.
// - `cancel_all` asks every pending transfer to stop; each one still yields
//   exactly one completion (usually `Cancelled`) to a later `wait`.
// - A submit that the stack refuses is not an error of `submit`: it shows up as
//   a failed completion in its place in the queue.
// - `transfer` is one blocking transfer, served after those already queued on
//   the endpoint; it never returns a completion of a queued transfer.
// - Different endpoints may be used from different threads at once; one
//   endpoint is used by one thread at a time. The one exception is
//   `interrupt_wait`, which any thread may call.
// - Destroying an endpoint cancels its pending transfers and waits for them,
//   so buffers never outlive their owner. Destroy endpoints before their
//   interface, and the interface before its device.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace korvel_core::usb {

enum class TransferType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };
enum class Direction : uint8_t { Out = 0, In = 1 };

struct EndpointDescriptor {
    uint8_t address = 0;  // bit 7 set for IN
    TransferType type = TransferType::Bulk;
    Direction direction = Direction::In;
    uint16_t max_packet_size = 0;  // wMaxPacketSize & 0x7FF
};

struct InterfaceInfo {
    uint8_t number = 0;
    uint8_t interface_class = 0;
    uint8_t interface_subclass = 0;
    uint8_t interface_protocol = 0;
    std::string name;  // the interface string, empty when it has none
};

struct DeviceInfo {
    std::string location;  // the stack's own id for the device (bus/port path)
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string serial;   // empty when the device has none
    std::string product;  // empty when the device has none
    std::vector<InterfaceInfo> interfaces;
};

enum class TransferStatus : uint8_t {
    Completed,  // all requested bytes, or a short packet ended an IN transfer
    Error,
    TimedOut,  // only from the blocking `transfer`
    Stall,
    NoDevice,
    Overflow,
    Cancelled,
};

// A status in words a person understands ("the phone was disconnected",
// "timed out", ...), as it appears in error messages.
const char* transfer_status_name(TransferStatus status);

struct Completion {
    std::vector<uint8_t> buffer;  // the submitted buffer, handed back for reuse
    size_t actual = 0;            // bytes moved
    TransferStatus status = TransferStatus::Completed;

    bool ok() const { return status == TransferStatus::Completed; }
};

class Endpoint {
  public:
    virtual ~Endpoint() = default;

    virtual const EndpointDescriptor& descriptor() const = 0;
    uint16_t max_packet_size() const { return descriptor().max_packet_size; }

    // Queues one transfer of `length` bytes. IN: `buffer` is resized to at
    // least `length` and filled; OUT: its first `length` bytes are sent (0 is
    // a zero-length packet). The buffer comes back in the completion.
    virtual void submit(std::vector<uint8_t> buffer, size_t length) = 0;
    virtual std::optional<Completion> wait(std::chrono::milliseconds timeout) = 0;
    virtual size_t pending() const = 0;
    virtual void cancel_all() = 0;
    // On an interrupt endpoint: the `wait` in progress, or else the next
    // one, returns without waiting further, with a completion when one is
    // ready and none otherwise. Nothing is cancelled. Lets the owner of a
    // listening thread stop it without waiting out its poll. Does nothing
    // on other endpoints, whose waits run the stack's event handling.
    virtual void interrupt_wait() = 0;

    virtual Completion transfer(std::vector<uint8_t> buffer, size_t length,
                                std::chrono::milliseconds timeout) = 0;
};

class Interface {
  public:
    virtual ~Interface() = default;  // releases the claim
    virtual const InterfaceInfo& info() const = 0;
    // Endpoints of the interface's current alternate setting, in descriptor order.
    virtual std::vector<EndpointDescriptor> endpoints() const = 0;
    virtual Result<std::unique_ptr<Endpoint>> open_endpoint(uint8_t address) = 0;
};

class Device {
  public:
    virtual ~Device() = default;  // closes the device
    virtual const DeviceInfo& info() const = 0;
    // Claims the interface exclusively; fails while anyone else (another
    // process, or another handle of ours) holds it.
    virtual Result<std::unique_ptr<Interface>> claim(uint8_t interface_number) = 0;
};

class UsbHost {
  public:
    virtual ~UsbHost() = default;
    virtual Result<std::vector<DeviceInfo>> enumerate() = 0;
    virtual Result<std::unique_ptr<Device>> open(const DeviceInfo& device) = 0;
};

// Asks everything pending on `endpoint` to stop and takes the completions,
// giving up at the first wait that gets nothing within `timeout`.
void cancel_and_collect(Endpoint& endpoint, std::chrono::milliseconds timeout);

}  // namespace korvel_core::usb
