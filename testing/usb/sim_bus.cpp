/*
 * Simulates a USB bus: device-side writes on IN endpoints wait in a per-endpoint list and are
 * handed out packet by packet to host transfers, while host OUT transfers go straight to the
 * device's function. The host-side handles (device, interface, endpoint) hold a reference to one
 * SimDevice and reach its state under its recursive mutex. A host transfer enters through
 * SimEndpointHandle, is queued by SimDevice::submit, and either goes to the function (OUT) or is
 * filled by pump (IN). wait and transfer then block until the head transfer, or the one with a
 * given id, is done. Handle destructors record "close" and "release" entries in the lifecycle log,
 * and SimBus finds devices by location.
 */
#include "testing/usb/sim_bus.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvel_testing {

using korvel_core::Error;
using korvel_core::errorf;
using korvel_core::Result;
using std::chrono::milliseconds;

// The bytes move into shared storage and the piece views all of it, so copies of the returned
// Piece share one buffer.
Piece Piece::copy_of(std::vector<uint8_t> bytes) {
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    uint64_t length = shared->size();
    return view(std::move(shared), 0, length);
}

Piece Piece::view(std::shared_ptr<const std::vector<uint8_t>> bytes, uint64_t offset,
                  uint64_t length) {
    Piece p;
    p.bytes = std::move(bytes);
    p.offset = offset;
    p.length = length;
    return p;
}

// A generated piece has no bytes, so copy_to asks fill for absolute positions: with offset 100, a
// copy starting at 5 calls fill(105, ...).
Piece Piece::generated(Fill fill, uint64_t offset, uint64_t length) {
    Piece p;
    p.fill = std::move(fill);
    p.offset = offset;
    p.length = length;
    return p;
}

// `from` is relative to the piece, and the caller keeps from + count within length;
// copy_from_write does this.
void Piece::copy_to(uint64_t from, uint8_t* out, size_t count) const {
    if (bytes) {
        std::memcpy(out, bytes->data() + offset + from, count);
    } else {
        fill(offset + from, out, count);
    }
}

// The sum of the piece lengths; an empty or stall-only write has size 0.
uint64_t InWrite::size() const {
    uint64_t total = 0;
    for (const Piece& p : pieces) total += p.length;
    return total;
}

InWrite InWrite::of(std::vector<uint8_t> bytes, bool zlp) {
    InWrite w;
    w.pieces.push_back(Piece::copy_of(std::move(bytes)));
    w.zlp = zlp;
    return w;
}

namespace {

// Copies `count` bytes of `write` starting at `from` into `out`.
void copy_from_write(const InWrite& write, uint64_t from, uint8_t* out, size_t count) {
    // Whole pieces before `from` are skipped, and the copy then runs across the following pieces.
    // With pieces of 10 and 20, from 15 and count 8, the first piece is skipped, from becomes 5
    // and 8 bytes come from the second.
    for (const Piece& p : write.pieces) {
        if (count == 0) return;
        if (from >= p.length) {
            from -= p.length;
            continue;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(p.length - from, count));
        p.copy_to(from, out, n);
        out += n;
        count -= n;
        from = 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Host-side handles.

class SimEndpointHandle final : public usb::Endpoint {
  public:
    // The descriptor is copied once here, so descriptor() needs no lock.
    SimEndpointHandle(SimDevice& device, uint8_t address) : device_(device), address_(address) {
        descriptor_ = device_.endpoint(address).descriptor;
    }
    // Pending transfers are finished as Cancelled and then dropped from the queue, so no wait
    // returns them. Clearing `open` lets the interface open this address again.
    ~SimEndpointHandle() override {
        std::lock_guard lock(device_.mutex_);
        SimDevice::Endpoint& ep = device_.endpoint(address_);
        device_.finish_all(ep, usb::TransferStatus::Cancelled);
        ep.queue.clear();
        ep.open = false;
        device_.lifecycle_.push_back(korvel_core::strf("close endpoint 0x%02x", address_));
    }

    const usb::EndpointDescriptor& descriptor() const override { return descriptor_; }

    // The id comes from a counter shared by all endpoints of the device and starting at 1, so an
    // id is never 0; wait_until_done treats 0 as "the head of the queue".
    void submit(std::vector<uint8_t> buffer, size_t length) override {
        std::lock_guard lock(device_.mutex_);
        device_.submit(device_.endpoint(address_), device_.next_transfer_id_++, std::move(buffer),
                       length);
    }
    std::optional<usb::Completion> wait(milliseconds timeout) override {
        return device_.wait(device_.endpoint(address_), timeout);
    }
    size_t pending() const override {
        std::lock_guard lock(device_.mutex_);
        return device_.endpoint(address_).queue.size();
    }
    // Unfinished transfers are marked Cancelled but stay queued, so later waits return them one at
    // a time in submission order.
    void cancel_all() override {
        std::lock_guard lock(device_.mutex_);
        SimDevice::Endpoint& ep = device_.endpoint(address_);
        ++ep.stats.cancel_calls;
        device_.finish_all(ep, usb::TransferStatus::Cancelled);
        device_.changed_.notify_all();
    }
    // This only acts on interrupt endpoints. The flag makes a head-of-queue wait return at once,
    // and wait clears it afterwards.
    void interrupt_wait() override {
        if (descriptor_.type != usb::TransferType::Interrupt) return;
        std::lock_guard lock(device_.mutex_);
        device_.endpoint(address_).interrupted = true;
        device_.changed_.notify_all();
    }
    usb::Completion transfer(std::vector<uint8_t> buffer, size_t length,
                             milliseconds timeout) override {
        return device_.transfer(device_.endpoint(address_), std::move(buffer), length, timeout);
    }

  private:
    SimDevice& device_;
    uint8_t address_;
    usb::EndpointDescriptor descriptor_;
};

// index_ stays valid because interfaces_ is fixed once the device is built.
class SimInterfaceHandle final : public usb::Interface {
  public:
    SimInterfaceHandle(SimDevice& device, size_t index) : device_(device), index_(index) {}
    // Clearing `claimed` lets a later claim of the same interface succeed.
    ~SimInterfaceHandle() override {
        std::lock_guard lock(device_.mutex_);
        device_.interfaces_[index_].claimed = false;
        device_.lifecycle_.push_back(
            korvel_core::strf("release %u", device_.interfaces_[index_].described.info.number));
    }

    const usb::InterfaceInfo& info() const override {
        return device_.interfaces_[index_].described.info;
    }
    std::vector<usb::EndpointDescriptor> endpoints() const override {
        return device_.interfaces_[index_].described.endpoints;
    }
    // The endpoint must be listed in this interface's descriptors and not already open; an
    // unplugged device fails first, with NO_DEVICE.
    Result<std::unique_ptr<usb::Endpoint>> open_endpoint(uint8_t address) override {
        std::lock_guard lock(device_.mutex_);
        if (device_.unplugged_) return Error("LIBUSB_ERROR_NO_DEVICE");
        const auto& eps = device_.interfaces_[index_].described.endpoints;
        bool ours = std::any_of(eps.begin(), eps.end(), [&](const usb::EndpointDescriptor& d) {
            return d.address == address;
        });
        if (!ours) return errorf("no endpoint 0x%02x on interface %u", address, info().number);
        SimDevice::Endpoint& ep = device_.endpoint(address);
        if (ep.open) return errorf("endpoint 0x%02x is already open", address);
        ep.open = true;
        device_.lifecycle_.push_back(korvel_core::strf("open endpoint 0x%02x", address));
        return std::unique_ptr<usb::Endpoint>(new SimEndpointHandle(device_, address));
    }

  private:
    SimDevice& device_;
    size_t index_;
};

class SimDeviceHandle final : public usb::Device {
  public:
    // SimBus::open constructs this while holding the device lock, so the log entry is written
    // under it.
    explicit SimDeviceHandle(SimDevice& device) : device_(device) {
        device_.lifecycle_.push_back("open device");
    }
    ~SimDeviceHandle() override {
        std::lock_guard lock(device_.mutex_);
        device_.lifecycle_.push_back("close device");
    }
    const usb::DeviceInfo& info() const override { return device_.info_; }
    // The first interface with a matching number is used. A claim held by this host or by another
    // process gives BUSY.
    Result<std::unique_ptr<usb::Interface>> claim(uint8_t interface_number) override {
        std::lock_guard lock(device_.mutex_);
        if (device_.unplugged_) return Error("LIBUSB_ERROR_NO_DEVICE");
        for (size_t i = 0; i < device_.interfaces_.size(); ++i) {
            SimDevice::InterfaceState& state = device_.interfaces_[i];
            if (state.described.info.number != interface_number) continue;
            if (state.claimed || state.claimed_elsewhere) return Error("LIBUSB_ERROR_BUSY");
            state.claimed = true;
            device_.lifecycle_.push_back(korvel_core::strf("claim %u", interface_number));
            return std::unique_ptr<usb::Interface>(new SimInterfaceHandle(device_, i));
        }
        return errorf("no interface %u", interface_number);
    }

  private:
    SimDevice& device_;
};

// ---------------------------------------------------------------------------
// The device.

SimDevice::SimDevice(SimBus& bus, usb::DeviceInfo info, std::vector<SimInterface> interfaces)
    : bus_(bus), info_(std::move(info)) {
    // info_.interfaces is rebuilt from the described interfaces so the two lists agree. Endpoints
    // of every interface go into one flat list that is searched by address.
    info_.interfaces.clear();
    for (SimInterface& described : interfaces) {
        info_.interfaces.push_back(described.info);
        for (const usb::EndpointDescriptor& d : described.endpoints) {
            Endpoint ep;
            ep.descriptor = d;
            endpoints_.push_back(std::move(ep));
        }
        interfaces_.push_back(InterfaceState{std::move(described), false, false});
    }
}

// A linear search by address; an address no interface lists aborts the process.
SimDevice::Endpoint& SimDevice::endpoint(uint8_t address) {
    for (Endpoint& ep : endpoints_) {
        if (ep.descriptor.address == address) return ep;
    }
    std::abort();  // a test asked for an endpoint the device does not have
}

const SimDevice::Endpoint& SimDevice::endpoint(uint8_t address) const {
    return const_cast<SimDevice*>(this)->endpoint(address);
}

// Interrupt endpoints always wait on the condition variable. Bulk endpoints do so only when the
// bus has no fake clock.
bool SimDevice::real_time(const Endpoint& ep) const {
    return ep.descriptor.type == usb::TransferType::Interrupt || bus_.clock() == nullptr;
}

void SimDevice::set_function(SimFunction* function) {
    std::lock_guard lock(mutex_);
    function_ = function;
}

// After unplug a write is dropped. Otherwise pump lets waiting IN transfers take it at once, and
// the notify wakes real-time waiters.
void SimDevice::push_in(uint8_t address, InWrite write) {
    std::lock_guard lock(mutex_);
    if (unplugged_) return;
    Endpoint& ep = endpoint(address);
    ep.in.push_back(std::move(write));
    pump(ep);
    changed_.notify_all();
}

// Pending transfers end with NoDevice but stay queued for waits to collect. Unread writes and the
// partial-read offset are discarded.
void SimDevice::unplug() {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    for (Endpoint& ep : endpoints_) {
        finish_all(ep, usb::TransferStatus::NoDevice);
        ep.in.clear();
        ep.consumed = 0;
    }
    changed_.notify_all();
}

bool SimDevice::unplugged() const {
    std::lock_guard lock(mutex_);
    return unplugged_;
}

// This sets the flag on every interface with that number.
void SimDevice::set_claimed_elsewhere(uint8_t interface_number, bool held) {
    std::lock_guard lock(mutex_);
    for (InterfaceState& state : interfaces_) {
        if (state.described.info.number == interface_number) state.claimed_elsewhere = held;
    }
}

void SimDevice::set_open_fails(bool fails) {
    std::lock_guard lock(mutex_);
    open_fails_ = fails;
}

EndpointStats SimDevice::stats(uint8_t address) const {
    std::lock_guard lock(mutex_);
    return endpoint(address).stats;
}

std::vector<std::string> SimDevice::lifecycle() const {
    std::lock_guard lock(mutex_);
    return lifecycle_;
}

// Example: writes of 512 and 100 bytes with 200 consumed from the front one give 612 - 200 = 412.
uint64_t SimDevice::unread_in(uint8_t address) const {
    std::lock_guard lock(mutex_);
    const Endpoint& ep = endpoint(address);
    uint64_t total = 0;
    for (const InWrite& w : ep.in) total += w.size();
    return total - ep.consumed;
}

// Transfers that are already done keep their status.
void SimDevice::finish_all(Endpoint& ep, usb::TransferStatus status) {
    for (Transfer& t : ep.queue) {
        if (t.done) continue;
        t.done = true;
        t.status = status;
    }
}

// IN buffers are grown to `length` so fill can write into them. peak_pending counts the whole
// queue, blocking transfers included, but is only updated by non-blocking submits.
void SimDevice::submit(Endpoint& ep, uint64_t id, std::vector<uint8_t> buffer, size_t length,
                       bool blocking) {
    (blocking ? ep.stats.blocking : ep.stats.submitted).push_back(length);
    Transfer t;
    t.id = id;
    t.length = length;
    if (is_in(ep) && buffer.size() < length) buffer.resize(length);
    t.buffer = std::move(buffer);
    ep.queue.push_back(std::move(t));
    if (!blocking) ep.stats.peak_pending = std::max(ep.stats.peak_pending, ep.queue.size());
    Transfer& queued = ep.queue.back();
    if (unplugged_) {
        queued.done = true;
        queued.status = usb::TransferStatus::NoDevice;
    } else if (!is_in(ep)) {
        // An OUT transfer behind a withheld one waits its turn.
        bool blocked = std::any_of(ep.queue.begin(), ep.queue.end() - 1,
                                   [](const Transfer& x) { return !x.done; });
        // Without a function, or while an earlier OUT is unfinished, the transfer stays queued and
        // not done. The function is asked only here, at submit.
        OutOutcome outcome = OutOutcome::Withhold;
        if (!blocked && function_) {
            outcome = function_->on_out(ep.descriptor.address,
                                        std::span<const uint8_t>(queued.buffer.data(), length));
        }
        // The function may have unplugged the device, which finished it.
        if (!queued.done && outcome != OutOutcome::Withhold) {
            queued.done = true;
            // Accept reports the full length as sent; Stall reports 0 bytes.
            queued.filled = outcome == OutOutcome::Accept ? length : 0;
            queued.status = outcome == OutOutcome::Accept ? usb::TransferStatus::Completed
                                                          : usb::TransferStatus::Stall;
        }
    } else {
        // An IN transfer may be filled at once from writes already queued.
        pump(ep);
    }
    changed_.notify_all();
}

// Transfers are served in queue order, and serving stops at the first one that cannot complete, so
// data never skips ahead of an earlier transfer.
void SimDevice::pump(Endpoint& ep) {
    if (!is_in(ep) || unplugged_) return;
    for (Transfer& t : ep.queue) {
        if (t.done) continue;
        if (!fill(ep, t)) return;  // later transfers get nothing before this one ends
    }
}

// Moves packets from the device's writes into `t`; true when `t` completed.
bool SimDevice::fill(Endpoint& ep, Transfer& t) {
    // A max_packet_size of 0 is treated as 1 so the packet divisions below never divide by zero.
    const uint64_t packet = std::max<uint16_t>(ep.descriptor.max_packet_size, 1);
    auto complete = [&](usb::TransferStatus status) {
        t.done = true;
        t.status = status;
        return true;
    };
    for (;;) {
        // Checked first, so a zero-length transfer completes at once without touching any write.
        if (t.filled == t.length) return complete(usb::TransferStatus::Completed);
        if (ep.in.empty()) return false;
        InWrite& w = ep.in.front();
        if (w.stall) {
            ep.in.pop_front();
            return complete(usb::TransferStatus::Stall);
        }
        const uint64_t total = w.size();
        // After whole packets only, `consumed` reaches `total` only when the total is a multiple
        // of the packet size (or 0), so an empty write with zlp set is itself a zero-length
        // packet. With zlp off, the next write's bytes flow into the same transfer.
        if (ep.consumed == total) {
            bool zlp = total % packet == 0 && w.zlp;
            ep.in.pop_front();
            ep.consumed = 0;
            if (zlp) return complete(usb::TransferStatus::Completed);
            continue;  // no packet ends this write: the next one follows on
        }
        const uint64_t left = total - ep.consumed;
        const uint64_t room = t.length - t.filled;
        // Only whole packets that fit both the room and what is left are copied. With packet 512,
        // room 2000 and 1300 bytes left, min(3, 2) * 512 = 1024 bytes move.
        uint64_t whole = std::min(room / packet, left / packet) * packet;
        if (whole > 0) {
            copy_from_write(w, ep.consumed, t.buffer.data() + t.filled, whole);
            ep.consumed += whole;
            t.filled += whole;
            continue;
        }
        // Either the room is smaller than a packet or what is left of the
        // write is one short packet.
        uint64_t next = std::min(left, packet);
        // A packet larger than the room is consumed whole and none of it is copied. With room 100
        // and 300 bytes left, all 300 are dropped and the transfer ends in Overflow with `filled`
        // unchanged.
        if (next > room) {
            ep.consumed += next;
            if (ep.consumed == total) {
                ep.in.pop_front();
                ep.consumed = 0;
            }
            return complete(usb::TransferStatus::Overflow);
        }
        // The copy here is a short packet that fits, so it ends both the write and the transfer.
        copy_from_write(w, ep.consumed, t.buffer.data() + t.filled, next);
        t.filled += next;
        ep.in.pop_front();
        ep.consumed = 0;
        return complete(usb::TransferStatus::Completed);  // a short packet ends it
    }
}

// done() pumps first so writes pushed since the last check are taken. An id no longer in the queue
// counts as done.
bool SimDevice::wait_until_done(Endpoint& ep, uint64_t id, milliseconds timeout,
                                std::unique_lock<std::recursive_mutex>& lock) {
    auto done = [&] {
        pump(ep);
        if (id == 0) return ep.interrupted || (!ep.queue.empty() && ep.queue.front().done);
        for (const Transfer& t : ep.queue) {
            if (t.id == id) return t.done;
        }
        return true;
    };
    if (done()) return true;
    // Without real time, the clock moves by the whole timeout and the wait reports failure without
    // sleeping.
    if (!real_time(ep)) {
        // Nothing else moves this endpoint: the wait would run out.
        bus_.clock()->advance(timeout);
        return false;
    }
    // The predicate is rechecked on every notify, and its value at the timeout is the result.
    return changed_.wait_for(lock, timeout, done);
}

// The timeout is recorded and the interrupt flag cleared whether or not a transfer is returned.
// nullopt comes back unless the head transfer is done.
std::optional<usb::Completion> SimDevice::wait(Endpoint& ep, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ep.stats.waits.push_back(timeout);
    bool ready = wait_until_done(ep, 0, timeout, lock);
    ep.interrupted = false;
    if (!ready || ep.queue.empty() || !ep.queue.front().done) return std::nullopt;
    Transfer t = std::move(ep.queue.front());
    ep.queue.pop_front();
    if (t.status == usb::TransferStatus::Completed) {
        ep.stats.pending_after_completion.push_back(ep.queue.size());
    }
    // Pumping again lets the remaining IN transfers take writes that are still queued.
    pump(ep);
    return usb::Completion{std::move(t.buffer), t.filled, t.status};
}

// The handle calls this without locking; the lock is taken here and held across submit and the
// wait, because the mutex is recursive.
usb::Completion SimDevice::transfer(Endpoint& ep, std::vector<uint8_t> buffer, size_t length,
                                    milliseconds timeout) {
    std::unique_lock lock(mutex_);
    uint64_t id = next_transfer_id_++;
    // Queued like any transfer, so it is served after those already waiting,
    // but taken out of the queue before anyone else can see it.
    submit(ep, id, std::move(buffer), length, true);
    bool done = wait_until_done(ep, id, timeout, lock);
    auto it = std::find_if(ep.queue.begin(), ep.queue.end(),
                           [&](const Transfer& t) { return t.id == id; });
    // The transfer is removed even when it is unfinished. A timed-out IN transfer returns its
    // partial bytes, which are already gone from the endpoint.
    Transfer t = std::move(*it);
    ep.queue.erase(it);
    if (!done) {
        t.status = usb::TransferStatus::TimedOut;
    }
    pump(ep);
    return usb::Completion{std::move(t.buffer), t.filled, t.status};
}

// ---------------------------------------------------------------------------
// The bus.

SimBus::~SimBus() = default;

// With no location given, the nth device plugged gets "1-n". Addresses start at 2, and the bus
// number is always 1.
SimDevice& SimBus::plug(usb::DeviceInfo info, std::vector<SimInterface> interfaces) {
    std::lock_guard lock(devices_mutex_);
    if (info.location.empty()) info.location = "1-" + std::to_string(devices_.size() + 1);
    info.bus = 1;
    info.address = static_cast<uint8_t>(devices_.size() + 2);
    devices_.push_back(
        std::unique_ptr<SimDevice>(new SimDevice(*this, std::move(info), std::move(interfaces))));
    return *devices_.back();
}

// The lock is held only while copying the pointers, so callers can lock devices afterwards without
// breaking the lock order.
std::vector<SimDevice*> SimBus::devices() {
    std::lock_guard lock(devices_mutex_);
    std::vector<SimDevice*> out;
    for (const auto& d : devices_) out.push_back(d.get());
    return out;
}

// Unplugged devices are left out of the list; set_enumerate_fails makes the whole call fail with
// an IO error.
Result<std::vector<usb::DeviceInfo>> SimBus::enumerate() {
    if (enumerate_fails_) return Error("LIBUSB_ERROR_IO");
    std::vector<usb::DeviceInfo> out;
    for (SimDevice* d : devices()) {
        if (!d->unplugged()) out.push_back(d->info());
    }
    return out;
}

// The first device whose location matches decides the result, under that device's lock.
Result<std::unique_ptr<usb::Device>> SimBus::open(const usb::DeviceInfo& device) {
    for (SimDevice* d : devices()) {
        if (d->info().location != device.location) continue;
        std::lock_guard device_lock(d->mutex_);
        if (d->unplugged_) return Error("LIBUSB_ERROR_NO_DEVICE");
        if (d->open_fails_) return Error("LIBUSB_ERROR_ACCESS");
        return std::unique_ptr<usb::Device>(new SimDeviceHandle(*d));
    }
    return Error("LIBUSB_ERROR_NOT_FOUND");
}

// Steps run in order: device, interface, IN endpoint, OUT endpoint. KTRY returns the first error,
// and destroying `claim` then frees any handles already taken, in reverse member order.
Result<SimClaim> claim_sim_device(SimBus& bus, const usb::DeviceInfo& device,
                                  uint8_t interface_number, uint8_t in, uint8_t out) {
    SimClaim claim;
    claim.device = KTRY(bus.open(device));
    claim.interface = KTRY(claim.device->claim(interface_number));
    claim.in = KTRY(claim.interface->open_endpoint(in));
    claim.out = KTRY(claim.interface->open_endpoint(out));
    return claim;
}

}  // namespace korvel_testing
