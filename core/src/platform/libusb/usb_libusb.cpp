// The USB host on libusb-1.0.
//
// One libusb context serves the whole process. A thread that waits for a
// transfer on a bulk endpoint runs libusb's event handling itself, so a
// command or a response completes on the thread that asked for it, with no
// hand-over to another thread and back. One thread of ours ("usb-events")
// runs the event handling whenever no such waiter has for a moment (the
// change-event listener only ever waits passively). Callbacks may therefore
// run on any of these threads (and libusb_close runs the ones it flushes on
// its caller's thread), so a callback only records the result in its
// transfer's slot and wakes the endpoint's waiter. The endpoint's user takes
// completions off a FIFO of slots in submission order: callbacks that come
// out of order after a cancel cannot reorder what `wait` returns.
#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/libusb/libusb.hpp"
#include "platform/usb/string_descriptor.hpp"
#include "platform/usb/sysfs.hpp"

namespace korvel_core::usb {
namespace {

// Control requests we make ourselves (string descriptors during enumeration).
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestTypeStandardDeviceIn = 0x80;
constexpr unsigned kStringRequestTimeoutMs = 1000;
constexpr size_t kStringDescriptorMax = 255;
constexpr uint16_t kLangIdEnglishUs = 0x0409;

// Longest wait we hand to a condition variable: steady_clock arithmetic on
// milliseconds::max() would overflow.
constexpr std::chrono::hours kLongestWait{24};
// How long the event thread stays out of the way after the last thread that
// ran the event handling itself: the next command of an operation follows
// within microseconds, and must not have to take the handling back.
constexpr std::chrono::milliseconds kHandOverGrace{20};

Error libusb_failure(const std::string& what, int code) {
    return errorf("%s: %s", what.c_str(), libusb_strerror(code));
}

TransferStatus status_of_transfer(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return TransferStatus::Completed;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return TransferStatus::TimedOut;
        case LIBUSB_TRANSFER_CANCELLED:
            return TransferStatus::Cancelled;
        case LIBUSB_TRANSFER_STALL:
            return TransferStatus::Stall;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return TransferStatus::NoDevice;
        case LIBUSB_TRANSFER_OVERFLOW:
            return TransferStatus::Overflow;
        case LIBUSB_TRANSFER_ERROR:
            break;
    }
    return TransferStatus::Error;
}

// A submit that libusb refuses, as the completion status it stands for.
TransferStatus status_of_submit_error(int code) {
    switch (code) {
        case LIBUSB_ERROR_NO_DEVICE:
            return TransferStatus::NoDevice;
        case LIBUSB_ERROR_PIPE:
            return TransferStatus::Stall;
        case LIBUSB_ERROR_OVERFLOW:
            return TransferStatus::Overflow;
        case LIBUSB_ERROR_TIMEOUT:
            return TransferStatus::TimedOut;
        default:
            return TransferStatus::Error;
    }
}

// Where completion callbacks report to: one per endpoint, or one per blocking
// control request.
struct CompletionSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool interrupted = false;  // a passive wait is to return at once
};

// One submitted transfer. `done`, `status` and `actual` are written by the
// callback under the signal's mutex; everything else belongs to the submitter.
// `completed` mirrors `done` for libusb, which checks it under its own lock
// before it sleeps, so a completion handled by another thread is never missed.
struct Slot {
    CompletionSignal* signal = nullptr;
    libusb_transfer* xfer = nullptr;
    std::vector<uint8_t> buffer;
    bool done = false;
    int completed = 0;
    TransferStatus status = TransferStatus::Completed;
    size_t actual = 0;
};

extern "C" void LIBUSB_CALL on_transfer_done(libusb_transfer* xfer) {
    auto* slot = static_cast<Slot*>(xfer->user_data);
    std::lock_guard lock(slot->signal->mutex);
    slot->status = status_of_transfer(xfer->status);
    slot->actual = static_cast<size_t>(std::max(xfer->actual_length, 0));
    slot->done = true;
    slot->completed = 1;
    slot->signal->cv.notify_all();
}

bool is_done(CompletionSignal& signal, const Slot& slot) {
    std::lock_guard lock(signal.mutex);
    return slot.done;
}

// The process-wide context and its event thread.
//
// Who runs libusb's event handling: a thread waiting on a bulk endpoint (a
// command, a response, a download's or an upload's queue) runs it itself,
// so an exchange never hands over to another thread and back; the event
// thread steps aside meanwhile, since two threads in the handling would
// both wake for every completion. Queued transfers move on without anyone
// in the handling (the kernel fills them); only their completions wait for
// the next waiter. The change-event listener only ever waits passively, so
// once no bulk waiter has come for a short grace the event thread takes up
// the handling for it, and for transfers left queued by a time-out.
class Context {
  public:
    Context() {
        init_error_ = libusb_init(&ctx_);
        if (init_error_ != 0) {
            ctx_ = nullptr;
            return;
        }
        // Detached on purpose: the context is never destroyed, so the thread
        // has nothing to stop for, and exit must not wait on it.
        std::thread(&Context::run_events, this).detach();
    }

    // Not every libusb looks at a transfer submitted from another thread
    // before its event loop next wakes (the peer harness's replacement waits
    // out its 100 ms poll). Only the event thread can be in that loop
    // unawares: a thread that runs the handling itself starts it after its
    // own submit.
    void submitted() {
        std::lock_guard lock(mutex_);
        if (polling_ && drivers_ == 0) interrupt();
    }

    // Runs libusb's event handling on the calling thread until `slot` is
    // done or `deadline` passes; gives whether it is done.
    bool drive(CompletionSignal& signal, Slot& slot,
               std::chrono::steady_clock::time_point deadline) {
        {
            std::lock_guard lock(mutex_);
            ++drivers_;
            if (polling_) {
                // Not every libusb leaves its handling when interrupted (the
                // peer harness's goes on until it has handled something);
                // all of them look at the flag.
                step_aside_ = 1;
                interrupt();
            }
        }
        // At least one round, so that a wait without time still takes what
        // has arrived.
        bool done = is_done(signal, slot);
        while (!done) {
            auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
            libusb_handle_events_timeout_completed(ctx_, &tv, &slot.completed);
            done = is_done(signal, slot);
            if (left == std::chrono::steady_clock::duration::zero()) break;
        }
        std::lock_guard lock(mutex_);
        --drivers_;
        last_driven_ = std::chrono::steady_clock::now();
        return done;
    }

    Result<libusb_context*> get() const {
        if (!ctx_) return libusb_failure("start libusb", init_error_);
        return ctx_;
    }

  private:
    void interrupt() { libusb_interrupt_event_handler(ctx_); }

    // No wake-up when a driving thread leaves: the next wait usually comes
    // within the grace, and this thread then never runs at all.
    bool may_poll() const {
        return drivers_ == 0 && std::chrono::steady_clock::now() - last_driven_ >= kHandOverGrace;
    }

    void run_events() {
        pthread_setname_np(pthread_self(), "usb-events");
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                while (!may_poll()) idle_.wait_for(lock, kHandOverGrace);
                polling_ = true;
                step_aside_ = 0;
            }
            timeval tv{1, 0};
            int r = libusb_handle_events_timeout_completed(ctx_, &tv, &step_aside_);
            {
                std::lock_guard lock(mutex_);
                polling_ = false;
            }
            // Only a broken event loop fails over and over; don't spin on it.
            if (r != 0 && r != LIBUSB_ERROR_INTERRUPTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    libusb_context* ctx_ = nullptr;
    int init_error_ = 0;
    std::mutex mutex_;
    std::condition_variable idle_;
    int drivers_ = 0;       // threads running the event handling themselves
    bool polling_ = false;  // the event thread is in libusb's event handling
    int step_aside_ = 0;    // set to send the event thread out of it
    std::chrono::steady_clock::time_point last_driven_{};
};

Context& context() {
    // Never destroyed: the event thread uses the context until the process ends.
    static Context* ctx = new Context();
    return *ctx;
}

// Waits for `slot` by running the event handling on this thread.
void drive_until_done(CompletionSignal& signal, Slot& slot) {
    while (!context().drive(signal, slot, std::chrono::steady_clock::now() + kLongestWait)) {
    }
}

struct DeviceList {
    libusb_device** devices = nullptr;
    ssize_t count = 0;
    ~DeviceList() {
        if (devices) libusb_free_device_list(devices, 1);
    }
};

Result<std::unique_ptr<DeviceList>> list_devices(libusb_context* ctx) {
    auto list = std::make_unique<DeviceList>();
    list->count = libusb_get_device_list(ctx, &list->devices);
    if (list->count < 0) return libusb_failure("list USB devices", static_cast<int>(list->count));
    return list;
}

struct ConfigDescriptor {
    libusb_config_descriptor* config = nullptr;
    ~ConfigDescriptor() {
        if (config) libusb_free_config_descriptor(config);
    }
};

std::vector<uint8_t> port_path(libusb_device* dev) {
    uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    if (n <= 0) return {};
    return std::vector<uint8_t>(ports, ports + n);
}

// The open device, shared by the device, its interface and its endpoints so a
// handle can never be closed under one of them.
struct OpenHandle {
    libusb_device_handle* handle = nullptr;
    std::mutex mutex;
    std::set<uint8_t> claimed;  // guarded by mutex

    ~OpenHandle() {
        if (handle) libusb_close(handle);
    }
};

// One control IN request, blocking, with its completion delivered by the
// event thread like every other.
Result<std::vector<uint8_t>> control_in(libusb_device_handle* handle, uint8_t request_type,
                                        uint8_t request, uint16_t value, uint16_t index,
                                        uint16_t length, unsigned timeout_ms) {
    CompletionSignal signal;
    Slot slot;
    slot.signal = &signal;
    slot.buffer.resize(LIBUSB_CONTROL_SETUP_SIZE + length);
    slot.xfer = libusb_alloc_transfer(0);
    if (!slot.xfer) return libusb_failure("control request", LIBUSB_ERROR_NO_MEM);
    libusb_fill_control_setup(slot.buffer.data(), request_type, request, value, index, length);
    libusb_fill_control_transfer(slot.xfer, handle, slot.buffer.data(), on_transfer_done, &slot,
                                 timeout_ms);
    int r = libusb_submit_transfer(slot.xfer);
    if (r == 0) drive_until_done(signal, slot);
    libusb_free_transfer(slot.xfer);
    if (r != 0) return libusb_failure("control request", r);
    if (slot.status != TransferStatus::Completed) {
        return errorf("control request: %s", transfer_status_name(slot.status));
    }
    auto first = slot.buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE;
    return std::vector<uint8_t>(first, first + std::min<size_t>(slot.actual, length));
}

class StringReader {
  public:
    explicit StringReader(libusb_device_handle* handle) : handle_(handle) {}

    // The string at `index` in the device's first language; empty when the
    // device has none there or will not say.
    std::string read(uint8_t index) {
        if (index == 0) return {};
        if (!langid_) langid_ = first_language();
        auto bytes = control_in(handle_, kRequestTypeStandardDeviceIn, kRequestGetDescriptor,
                                (kStringDescriptorType << 8) | index, *langid_,
                                kStringDescriptorMax, kStringRequestTimeoutMs);
        if (!bytes) return {};
        return string_descriptor_text(bytes->data(), bytes->size()).value_or("");
    }

  private:
    uint16_t first_language() {
        auto bytes = control_in(handle_, kRequestTypeStandardDeviceIn, kRequestGetDescriptor,
                                kStringDescriptorType << 8, 0, kStringDescriptorMax,
                                kStringRequestTimeoutMs);
        if (!bytes || bytes->size() < 4) return kLangIdEnglishUs;
        return static_cast<uint16_t>((*bytes)[2] | ((*bytes)[3] << 8));
    }

    libusb_device_handle* handle_;
    std::optional<uint16_t> langid_;
};

// What enumeration learns of one device; string indices are kept for the
// descriptor fallback.
struct Described {
    DeviceInfo info;
    std::vector<uint8_t> ports;
    uint8_t config_value = 0;
    uint8_t serial_index = 0;
    uint8_t product_index = 0;
    std::vector<uint8_t> interface_string_index;  // parallel to info.interfaces
};

// The interface as its alternate setting `alt` describes it; no name yet.
InterfaceInfo interface_info_of(const libusb_interface_descriptor& alt) {
    InterfaceInfo info;
    info.number = alt.bInterfaceNumber;
    info.interface_class = alt.bInterfaceClass;
    info.interface_subclass = alt.bInterfaceSubClass;
    info.interface_protocol = alt.bInterfaceProtocol;
    return info;
}

Described describe(libusb_device* dev) {
    Described d;
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(dev, &desc);
    d.info.vendor_id = desc.idVendor;
    d.info.product_id = desc.idProduct;
    d.info.bus = libusb_get_bus_number(dev);
    d.info.address = libusb_get_device_address(dev);
    d.ports = port_path(dev);
    d.info.location = sysfs_device_name(d.info.bus, d.ports);
    d.serial_index = desc.iSerialNumber;
    d.product_index = desc.iProduct;

    ConfigDescriptor cfg;
    if (libusb_get_active_config_descriptor(dev, &cfg.config) == 0) {
        d.config_value = cfg.config->bConfigurationValue;
        for (int i = 0; i < cfg.config->bNumInterfaces; ++i) {
            const libusb_interface& itf = cfg.config->interface[i];
            if (itf.num_altsetting < 1) continue;
            const libusb_interface_descriptor& alt = itf.altsetting[0];
            d.info.interfaces.push_back(interface_info_of(alt));
            d.interface_string_index.push_back(alt.iInterface);
        }
    }
    return d;
}

void read_strings_from_sysfs(const SysfsDevice& node, Described& d) {
    d.info.serial = node.attribute("serial").value_or("");
    d.info.product = node.attribute("product").value_or("");
    for (InterfaceInfo& itf : d.info.interfaces) {
        itf.name = node.interface_attribute(d.config_value, itf.number, "interface").value_or("");
    }
}

// Only for devices the kernel has no node for: opening needs permission on
// the device, which an unprivileged user may lack, and then the strings stay
// empty.
void read_strings_from_device(libusb_device* dev, Described& d) {
    bool wanted = d.serial_index || d.product_index ||
                  std::any_of(d.interface_string_index.begin(), d.interface_string_index.end(),
                              [](uint8_t i) { return i != 0; });
    libusb_device_handle* handle = nullptr;
    if (!wanted || libusb_open(dev, &handle) != 0) return;
    StringReader strings(handle);
    d.info.serial = strings.read(d.serial_index);
    d.info.product = strings.read(d.product_index);
    for (size_t i = 0; i < d.info.interfaces.size(); ++i) {
        d.info.interfaces[i].name = strings.read(d.interface_string_index[i]);
    }
    libusb_close(handle);
}

class LibusbEndpoint final : public Endpoint {
  public:
    LibusbEndpoint(std::shared_ptr<OpenHandle> handle, EndpointDescriptor descriptor)
        : handle_(std::move(handle)), descriptor_(descriptor) {}

    // Buffers belong to libusb until their transfers complete, so every one
    // must come back before they (and this object) go.
    ~LibusbEndpoint() override {
        cancel_all();
        for (auto& slot : queue_) {
            drive_until_done(signal_, *slot);
            libusb_free_transfer(slot->xfer);
        }
        for (libusb_transfer* xfer : spare_) libusb_free_transfer(xfer);
    }

    const EndpointDescriptor& descriptor() const override { return descriptor_; }

    void submit(std::vector<uint8_t> buffer, size_t length) override {
        auto slot = start(std::move(buffer), length, 0);
        std::lock_guard lock(signal_.mutex);
        queue_.push_back(std::move(slot));
    }

    std::optional<Completion> wait(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(signal_.mutex);
        // An interruption ends this wait, whether it came before or during it.
        const bool interrupted = std::exchange(signal_.interrupted, false);
        if (queue_.empty()) return std::nullopt;
        Slot& front = *queue_.front();
        auto limit = std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0),
                                                           kLongestWait);
        if (!front.done) {
            // The change-event listener waits all the time: were it to run
            // the event handling, every bulk completion would again cross
            // from its thread to the waiter's.
            if (descriptor_.type == TransferType::Interrupt) {
                if (!interrupted)
                    signal_.cv.wait_for(lock, limit,
                                        [&] { return front.done || signal_.interrupted; });
                signal_.interrupted = false;
                if (!front.done) return std::nullopt;
            } else {
                lock.unlock();
                auto deadline = std::chrono::steady_clock::now() + limit;
                if (!context().drive(signal_, front, deadline)) return std::nullopt;
                lock.lock();
            }
        }
        std::unique_ptr<Slot> slot = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        return finish(std::move(slot));
    }

    size_t pending() const override {
        std::lock_guard lock(signal_.mutex);
        return queue_.size();
    }

    void interrupt_wait() override {
        if (descriptor_.type != TransferType::Interrupt) return;
        std::lock_guard lock(signal_.mutex);
        signal_.interrupted = true;
        signal_.cv.notify_all();
    }

    void cancel_all() override {
        std::vector<libusb_transfer*> running;
        {
            std::lock_guard lock(signal_.mutex);
            for (auto& slot : queue_) {
                if (!slot->done) running.push_back(slot->xfer);
            }
        }
        // Outside the lock: libusb may complete a transfer inside the call,
        // and its callback takes the same lock. A transfer that finished in
        // the meantime answers NOT_FOUND and keeps its own completion.
        for (libusb_transfer* xfer : running) libusb_cancel_transfer(xfer);
    }

    Completion transfer(std::vector<uint8_t> buffer, size_t length,
                        std::chrono::milliseconds timeout) override {
        // libusb reads a time-out of 0 as "never".
        auto ms = std::clamp<int64_t>(timeout.count(), 1, UINT_MAX);
        auto slot = start(std::move(buffer), length, static_cast<unsigned>(ms));
        drive_until_done(signal_, *slot);
        return finish(std::move(slot));
    }

  private:
    // Fills and submits one transfer. A transfer that cannot be submitted
    // comes back already done, with the failure as its status.
    std::unique_ptr<Slot> start(std::vector<uint8_t> buffer, size_t length, unsigned timeout_ms) {
        auto slot = std::make_unique<Slot>();
        slot->signal = &signal_;
        slot->buffer = std::move(buffer);
        bool in = descriptor_.direction == Direction::In;
        if (in && slot->buffer.size() < length) slot->buffer.resize(length);
        if (slot->buffer.size() < length || length > INT_MAX) {
            return refused(std::move(slot), TransferStatus::Error);
        }
        slot->xfer = take_transfer();
        if (!slot->xfer) return refused(std::move(slot), TransferStatus::Error);
        auto fill = descriptor_.type == TransferType::Interrupt ? libusb_fill_interrupt_transfer
                                                                : libusb_fill_bulk_transfer;
        fill(slot->xfer, handle_->handle, descriptor_.address, slot->buffer.data(),
             static_cast<int>(length), on_transfer_done, slot.get(), timeout_ms);
        int r = libusb_submit_transfer(slot->xfer);
        if (r != 0) return refused(std::move(slot), status_of_submit_error(r));
        context().submitted();
        return slot;
    }

    std::unique_ptr<Slot> refused(std::unique_ptr<Slot> slot, TransferStatus status) {
        if (slot->xfer) spare_.push_back(std::exchange(slot->xfer, nullptr));
        slot->done = true;
        slot->status = status;
        return slot;
    }

    Completion finish(std::unique_ptr<Slot> slot) {
        if (slot->xfer) spare_.push_back(slot->xfer);
        return Completion{std::move(slot->buffer), slot->actual, slot->status};
    }

    libusb_transfer* take_transfer() {
        if (spare_.empty()) return libusb_alloc_transfer(0);
        libusb_transfer* xfer = spare_.back();
        spare_.pop_back();
        return xfer;
    }

    std::shared_ptr<OpenHandle> handle_;
    EndpointDescriptor descriptor_;
    mutable CompletionSignal signal_;
    std::deque<std::unique_ptr<Slot>> queue_;  // submitted, not yet returned by wait
    std::vector<libusb_transfer*> spare_;      // finished transfers kept for reuse
};

class LibusbInterface final : public Interface {
  public:
    LibusbInterface(std::shared_ptr<OpenHandle> handle, InterfaceInfo info,
                    std::vector<EndpointDescriptor> endpoints)
        : handle_(std::move(handle)), info_(std::move(info)), endpoints_(std::move(endpoints)) {}

    ~LibusbInterface() override {
        std::lock_guard lock(handle_->mutex);
        libusb_release_interface(handle_->handle, info_.number);
        handle_->claimed.erase(info_.number);
    }

    const InterfaceInfo& info() const override { return info_; }
    std::vector<EndpointDescriptor> endpoints() const override { return endpoints_; }

    Result<std::unique_ptr<Endpoint>> open_endpoint(uint8_t address) override {
        for (const EndpointDescriptor& e : endpoints_) {
            if (e.address != address) continue;
            if (e.type != TransferType::Bulk && e.type != TransferType::Interrupt) {
                return errorf("endpoint 0x%02x is neither bulk nor interrupt", address);
            }
            return std::unique_ptr<Endpoint>(std::make_unique<LibusbEndpoint>(handle_, e));
        }
        return errorf("interface %u has no endpoint 0x%02x", info_.number, address);
    }

  private:
    std::shared_ptr<OpenHandle> handle_;
    InterfaceInfo info_;
    std::vector<EndpointDescriptor> endpoints_;
};

std::vector<EndpointDescriptor> endpoints_of(const libusb_interface_descriptor& alt) {
    std::vector<EndpointDescriptor> endpoints;
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& e = alt.endpoint[i];
        EndpointDescriptor d;
        d.address = e.bEndpointAddress;
        d.type = static_cast<TransferType>(e.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK);
        d.direction = (e.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? Direction::In : Direction::Out;
        d.max_packet_size = e.wMaxPacketSize & 0x7FF;
        endpoints.push_back(d);
    }
    return endpoints;
}

class LibusbDevice final : public Device {
  public:
    LibusbDevice(std::shared_ptr<OpenHandle> handle, DeviceInfo info,
                 std::optional<SysfsDevice> node)
        : handle_(std::move(handle)), info_(std::move(info)), node_(std::move(node)) {}

    const DeviceInfo& info() const override { return info_; }

    Result<std::unique_ptr<Interface>> claim(uint8_t number) override {
        libusb_device* dev = libusb_get_device(handle_->handle);
        ConfigDescriptor cfg;
        int r = libusb_get_active_config_descriptor(dev, &cfg.config);
        if (r != 0) return libusb_failure("read USB configuration", r);
        const libusb_interface* itf = nullptr;
        for (int i = 0; i < cfg.config->bNumInterfaces; ++i) {
            const libusb_interface& candidate = cfg.config->interface[i];
            if (candidate.num_altsetting > 0 &&
                candidate.altsetting[0].bInterfaceNumber == number) {
                itf = &candidate;
            }
        }
        if (!itf)
            return errorf("USB device %s has no interface %u", info_.location.c_str(), number);

        std::lock_guard lock(handle_->mutex);
        if (handle_->claimed.count(number)) {
            return errorf("USB interface %u is busy: this program already holds it", number);
        }
        // A kernel driver bound to the interface (usually none for MTP) is
        // set aside for as long as we hold it, and rebound on release.
        libusb_set_auto_detach_kernel_driver(handle_->handle, 1);
        r = libusb_claim_interface(handle_->handle, number);
        if (r == LIBUSB_ERROR_BUSY) {
            return errorf("USB interface %u is busy: another program holds it", number);
        }
        if (r != 0) return libusb_failure(strf("claim USB interface %u", number), r);
        handle_->claimed.insert(number);

        const libusb_interface_descriptor& alt =
            current_setting(*itf, cfg.config->bConfigurationValue);
        InterfaceInfo info = interface_info_of(alt);
        for (const InterfaceInfo& known : info_.interfaces) {
            if (known.number == number) info.name = known.name;
        }
        return std::unique_ptr<Interface>(
            std::make_unique<LibusbInterface>(handle_, std::move(info), endpoints_of(alt)));
    }

  private:
    // The kernel knows which alternate setting is active; without its node
    // the interface is taken to be in its default setting.
    const libusb_interface_descriptor& current_setting(const libusb_interface& itf,
                                                       uint8_t config_value) const {
        std::optional<std::string> active;
        if (node_) {
            active = node_->interface_attribute(config_value, itf.altsetting[0].bInterfaceNumber,
                                                "bAlternateSetting");
        }
        if (active) {
            // The kernel pads the number: "%2d".
            unsigned long setting = std::strtoul(active->c_str(), nullptr, 10);
            for (int i = 0; i < itf.num_altsetting; ++i) {
                if (itf.altsetting[i].bAlternateSetting == setting) return itf.altsetting[i];
            }
        }
        return itf.altsetting[0];
    }

    std::shared_ptr<OpenHandle> handle_;
    DeviceInfo info_;
    std::optional<SysfsDevice> node_;
};

class LibusbHost final : public UsbHost {
  public:
    Result<std::vector<DeviceInfo>> enumerate() override {
        libusb_context* ctx = KTRY(context().get());
        auto list = KTRY(list_devices(ctx));
        std::vector<DeviceInfo> devices;
        for (ssize_t i = 0; i < list->count; ++i) {
            libusb_device* dev = list->devices[i];
            Described d = describe(dev);
            auto node = SysfsDevice::find(kSysfsUsbDevices, d.info.bus, d.ports, d.info.address);
            if (node) {
                read_strings_from_sysfs(*node, d);
            } else {
                read_strings_from_device(dev, d);
            }
            devices.push_back(std::move(d.info));
        }
        return devices;
    }

    Result<std::unique_ptr<Device>> open(const DeviceInfo& device) override {
        libusb_context* ctx = KTRY(context().get());
        auto list = KTRY(list_devices(ctx));
        for (ssize_t i = 0; i < list->count; ++i) {
            libusb_device* dev = list->devices[i];
            std::vector<uint8_t> ports = port_path(dev);
            if (libusb_get_bus_number(dev) != device.bus ||
                libusb_get_device_address(dev) != device.address ||
                sysfs_device_name(device.bus, ports) != device.location) {
                continue;
            }
            auto handle = std::make_shared<OpenHandle>();
            int r = libusb_open(dev, &handle->handle);
            if (r != 0) return libusb_failure("open USB device " + device.location, r);
            auto node = SysfsDevice::find(kSysfsUsbDevices, device.bus, ports, device.address);
            return std::unique_ptr<Device>(
                std::make_unique<LibusbDevice>(std::move(handle), device, std::move(node)));
        }
        return errorf("USB device %s (bus %u, address %u) is not attached", device.location.c_str(),
                      device.bus, device.address);
    }
};

}  // namespace

UsbHost& libusb_host() {
    // Never destroyed, like the context behind it.
    static LibusbHost* host = new LibusbHost();
    return *host;
}

}  // namespace korvel_core::usb
