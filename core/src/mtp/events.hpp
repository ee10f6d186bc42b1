// Change events: the phone reports added, removed and changed objects and
// storages as event containers on its interrupt endpoint. A listener thread
// per open link counts them in a per-phone counter and raises a dirty flag,
// so the explorer knows when to list again and the backend when to drop its
// caches, without talking to the phone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/env.hpp"
#include "platform/usb/usb.hpp"

namespace korvel_core::mtp {

// A change event about one object: its event code, the object's handle and
// its place in the order of arrival (DeviceEvents::arrived).
struct ObjectEvent {
    uint16_t code = 0;
    uint32_t handle = 0;
    uint64_t number = 0;

    bool operator==(const ObjectEvent&) const = default;
};

// The shared change state of one phone; outlives every session with it.
struct DeviceEvents {
    // Objects noted at most between two looks of the backend; past that the
    // phone's caches simply go.
    static constexpr size_t MAX_NOTED_OBJECTS = 1024;

    // Raised for each change event, each new session and each change made
    // through the backend; never lowered. For an event, only once it is
    // noted (below): whoever reads the count raised finds it waiting.
    std::atomic<uint64_t> changes{0};
    // Set on a change event that names no object, and when the caches must
    // go whatever the events were; taken (exchanged with false) by the
    // backend, which then drops its caches of the phone.
    std::atomic<bool> dirty{false};
    // True while a change source runs for the phone; the change count is
    // answered only then.
    std::atomic<bool> live{false};
    // How many events about single objects have arrived; never lowered.
    // Each is numbered with the count it raised this to, so that a session
    // that reads N before sending a question knows that events numbered up
    // to N had arrived by then.
    std::atomic<uint64_t> arrived{0};

    // A change event about one object. The backend takes the objects before
    // each operation and keeps its caches only where the phone, asked about
    // them, agrees with them (change_events.hpp). Numbers the event as it
    // arrives, whatever number it came with.
    void note_object(ObjectEvent event);
    std::vector<ObjectEvent> take_objects();
    // Whether a change waits for the backend: dirty, or an object noted.
    bool pending();

  private:
    std::mutex mutex_;  // held only to add or take objects
    std::vector<ObjectEvent> objects_;
};

// Serial → change state, for the whole process. Entries are never removed,
// so a phone's counter keeps growing across sessions.
class DeviceEventsTable {
  public:
    // The phone's state, created when absent.
    std::shared_ptr<DeviceEvents> get(const std::string& serial);
    // The phone's state, or null when it was never asked for.
    std::shared_ptr<DeviceEvents> find(const std::string& serial) const;

  private:
    mutable std::mutex mutex_;  // held only for one look-up or insertion
    std::unordered_map<std::string, std::shared_ptr<DeviceEvents>> map_;
};

// Created on first use and never destroyed: listener threads may still hold
// entries while the process exits.
DeviceEventsTable& DEVICE_EVENTS();

std::shared_ptr<DeviceEvents> device_events(const std::string& serial);

// True for an event container (type 4) carrying one of the change codes;
// the length field and the parameters are not looked at.
bool is_change_event(std::span<const uint8_t> bytes);
// The object a change event names: the first parameter of ObjectAdded,
// ObjectRemoved, ObjectInfoChanged and ObjectPropChanged, when the
// container holds it and it names a single object. None for the storage
// events and for anything else.
std::optional<uint32_t> event_object(std::span<const uint8_t> bytes);

// The bytes of one transfer on the interrupt endpoint: the smallest multiple
// of the packet size that holds 64 bytes.
size_t event_transfer_size(uint16_t max_packet_size);

// The "mtp-events" thread of one link. Destroying the listener stops the
// thread and joins it: it cuts the thread's 200 ms poll short, so a phone
// is let go without waiting it out.
class EventListener {
  public:
    // Opens the interrupt IN endpoint `address` on `interface` and starts the
    // thread. None when the endpoint cannot be opened or the thread cannot
    // start; `live` is then left as it was.
    static std::optional<EventListener> start(usb::Interface& interface, uint8_t address,
                                              std::shared_ptr<DeviceEvents> events,
                                              const Environment& env = Environment::process());

    EventListener(EventListener&&) = default;
    EventListener& operator=(EventListener&&) = delete;
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;
    ~EventListener();

  private:
    EventListener(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<usb::Endpoint> endpoint,
                  std::thread thread)
        : stop_(std::move(stop)), endpoint_(std::move(endpoint)), thread_(std::move(thread)) {}

    std::shared_ptr<std::atomic<bool>> stop_;
    // Shared with the thread, so that its wait can be interrupted however
    // far the thread has got; whichever lets go last closes the endpoint.
    std::shared_ptr<usb::Endpoint> endpoint_;
    std::optional<std::thread> thread_;
};

}  // namespace korvel_core::mtp
