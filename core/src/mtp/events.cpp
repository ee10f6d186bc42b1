#include "mtp/events.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "lib/error.hpp"
#include "mtp/codes.hpp"
#include "mtp/variables.hpp"
#include "mtp/wire.hpp"

namespace korvel_core::mtp {
namespace {

using std::chrono::milliseconds;

// The codes that mean the phone's contents changed, in the order of the
// phone's own event list.
constexpr uint16_t CHANGE_EVENTS[] = {
    event::ObjectAdded,  event::ObjectRemoved,     event::StoreAdded,
    event::StoreRemoved, event::ObjectInfoChanged, event::ObjectPropChanged,
};

// How long one wait on the interrupt endpoint lasts: the stop flag is seen
// within this time even when no one cuts the wait short.
constexpr milliseconds LISTENER_POLL{200};
constexpr size_t LOGGED_EVENT_BYTES = 16;

std::string hex_list(std::span<const uint8_t> bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += strf("%02x", bytes[i]);
    }
    return out + "]";
}

void listen(std::shared_ptr<usb::Endpoint> endpoint, std::shared_ptr<std::atomic<bool>> stop,
            std::shared_ptr<DeviceEvents> events, const Environment* env) {
    pthread_setname_np(pthread_self(), "mtp-events");
    const size_t size = event_transfer_size(endpoint->max_packet_size());
    std::vector<uint8_t> buffer(size);
    while (!stop->load()) {
        if (endpoint->pending() == 0) {
            buffer.resize(size);
            endpoint->submit(std::move(buffer), size);
        }
        std::optional<usb::Completion> done = endpoint->wait(LISTENER_POLL);
        if (!done) continue;
        if (!done->ok()) {
            debug_log(strf("event listener stopped: %s", usb::transfer_status_name(done->status)),
                      *env);
            break;
        }
        std::span<const uint8_t> bytes(done->buffer.data(), done->actual);
        debug_log("event: " + hex_list(bytes.first(std::min(bytes.size(), LOGGED_EVENT_BYTES))),
                  *env);
        if (is_change_event(bytes)) {
            // What changed first, the count last: whoever sees the count
            // raised (the explorer, which then lists again) finds the event
            // waiting for the backend's next operation. Counted first, a
            // listing could run on the caches before the event is there,
            // and keep them.
            if (std::optional<uint32_t> object = event_object(bytes))
                events->note_object({container_code(bytes), *object});
            else
                events->dirty.store(true);
            events->changes.fetch_add(1);
        }
        buffer = std::move(done->buffer);
    }
    events->live.store(false);
    usb::cancel_and_collect(*endpoint, LISTENER_POLL);
}

}  // namespace

void DeviceEvents::note_object(ObjectEvent event) {
    std::lock_guard lock(mutex_);
    // Under the lock: events are taken in the order of their numbers.
    event.number = arrived.fetch_add(1) + 1;
    if (objects_.size() < MAX_NOTED_OBJECTS) {
        objects_.push_back(event);
        return;
    }
    objects_.clear();
    dirty.store(true);
}

std::vector<ObjectEvent> DeviceEvents::take_objects() {
    std::lock_guard lock(mutex_);
    return std::exchange(objects_, {});
}

bool DeviceEvents::pending() {
    if (dirty.load()) return true;
    std::lock_guard lock(mutex_);
    return !objects_.empty();
}

std::shared_ptr<DeviceEvents> DeviceEventsTable::get(const std::string& serial) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<DeviceEvents>& entry = map_[serial];
    if (!entry) entry = std::make_shared<DeviceEvents>();
    return entry;
}

std::shared_ptr<DeviceEvents> DeviceEventsTable::find(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(serial);
    return it == map_.end() ? nullptr : it->second;
}

DeviceEventsTable& DEVICE_EVENTS() {
    static DeviceEventsTable* table = new DeviceEventsTable;  // never destroyed
    return *table;
}

std::shared_ptr<DeviceEvents> device_events(const std::string& serial) {
    return DEVICE_EVENTS().get(serial);
}

bool is_change_event(std::span<const uint8_t> bytes) {
    if (bytes.size() < MIN_RESPONSE || get_le16(bytes, 4) != container::Event) return false;
    uint16_t code = get_le16(bytes, 6);
    return std::find(std::begin(CHANGE_EVENTS), std::end(CHANGE_EVENTS), code) !=
           std::end(CHANGE_EVENTS);
}

std::optional<uint32_t> event_object(std::span<const uint8_t> bytes) {
    if (!is_change_event(bytes)) return std::nullopt;
    uint16_t code = get_le16(bytes, 6);
    if (code == event::StoreAdded || code == event::StoreRemoved) return std::nullopt;
    // The length field must cover the parameter too: bytes past it are
    // whatever the transfer held.
    constexpr size_t WITH_PARAM = CONTAINER_HEADER + 4;
    if (bytes.size() < WITH_PARAM || get_le32(bytes, 0) < WITH_PARAM) return std::nullopt;
    uint32_t handle = get_le32(bytes, CONTAINER_HEADER);
    if (handle == 0 || handle == ALL_OBJECTS) return std::nullopt;
    return handle;
}

size_t event_transfer_size(uint16_t max_packet_size) {
    const size_t packet = std::max<size_t>(max_packet_size, 1);
    return (64 + packet - 1) / packet * packet;
}

std::optional<EventListener> EventListener::start(usb::Interface& interface, uint8_t address,
                                                  std::shared_ptr<DeviceEvents> events,
                                                  const Environment& env) {
    Result<std::unique_ptr<usb::Endpoint>> endpoint = interface.open_endpoint(address);
    if (!endpoint) {
        debug_log(strf("event endpoint 0x%02x: %s", address, endpoint.error().message().c_str()),
                  env);
        return std::nullopt;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<usb::Endpoint> shared = std::move(*endpoint);
    events->live.store(true);
    try {
        std::thread thread(listen, shared, stop, events, &env);
        return EventListener(std::move(stop), std::move(shared), std::move(thread));
    } catch (const std::system_error&) {
        events->live.store(false);
        return std::nullopt;
    }
}

EventListener::~EventListener() {
    if (stop_) stop_->store(true);
    // The flag first: a wait cut short before the thread has seen it would
    // only start the next one.
    if (endpoint_) endpoint_->interrupt_wait();
    if (thread_ && thread_->joinable()) thread_->join();
    endpoint_.reset();
}

}  // namespace korvel_core::mtp
