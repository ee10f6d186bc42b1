// Change events: which containers count, the per-phone table, and the
// listener thread on the simulated phone's interrupt endpoint.

#include "mtp/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/phone/ptp_wire.hpp"
#include "testing/phone/sim_phone.hpp"

namespace korvel_core::mtp {
namespace {

using korvel_testing::PhoneConfig;
using korvel_testing::SimBus;
using korvel_testing::SimPhone;
using korvel_testing::ptp::container;
using testing::HasSubstr;

// Polls until `done` holds; the bound only keeps a broken build from hanging.
template <class F>
bool eventually(F done) {
    // 20000 rounds of 1 ms bound the wait near 20 seconds. The final check still counts a
    // condition that turns true at the last moment.
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Counts this process's threads whose /proc/self/task/<tid>/comm line equals `name` exactly. This
// works on Linux only.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        // A bool adds 0 or 1.
        n += line == name;
    }
    return n;
}

// Each case is a raw container; the cases show that only the type at bytes 4–5 and the code at
// bytes 6–7 (little-endian) decide. DeviceInfoChanged and ObjectPropDescChanged are not counted.
TEST(IsChangeEvent, CountsOnlyEventContainersWithAChangeCode) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool expected;
    };
    // Arguments are type, code, transaction and parameters; each event here carries one parameter,
    // 7.
    auto event = [](uint16_t code) { return container(4, code, 0, {7}); };
    const Case cases[] = {
        {"ObjectAdded", event(0x4002), true},
        {"ObjectRemoved", event(0x4003), true},
        {"StoreAdded", event(0x4004), true},
        {"StoreRemoved", event(0x4005), true},
        {"ObjectInfoChanged", event(0x4007), true},
        {"ObjectPropChanged", event(0xC801), true},
        {"DeviceInfoChanged", event(0x4006), false},
        {"ObjectPropDescChanged", event(0xC802), false},
        {"8 bytes are enough", {8, 0, 0, 0, 4, 0, 0x02, 0x40}, true},
        {"7 bytes are not", {8, 0, 0, 0, 4, 0, 0x02}, false},
        {"length field not looked at", {0xFF, 0xFF, 0, 0, 4, 0, 0x02, 0x40}, true},
        {"a data container with a change code", container(2, 0x4002, 0, {}), false},
        {"a response container with a change code", container(3, 0x4002, 0, {}), false},
    };
    // SCOPED_TRACE tags any failure below with the case's name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_change_event(c.bytes), c.expected);
    }
}

// An object is named only by object codes whose first parameter lies within the length field.
// Object 0 and 0xFFFFFFFF name none.
TEST(EventObject, OnlyObjectEventsThatCarryASingleObjectNameOne) {
    // Only the low byte of the length is overwritten. A one-parameter container is 16 bytes, so a
    // length of 12 covers the header alone and leaves the parameter outside.
    auto with_length = [](std::vector<uint8_t> bytes, uint32_t length) {
        bytes[0] = static_cast<uint8_t>(length);
        return bytes;
    };
    struct Case {
        const char* behaviour;
        std::vector<uint8_t> bytes;
        std::optional<uint32_t> object;
    } cases[] = {
        {"ObjectAdded", container(4, 0x4002, 0, {0x11223344}), 0x11223344},
        {"ObjectRemoved", container(4, 0x4003, 0, {5}), 5},
        {"ObjectInfoChanged", container(4, 0x4007, 0, {5}), 5},
        {"ObjectPropChanged, with its property", container(4, 0xC801, 0, {5, 0xDC07}), 5},
        {"StoreAdded names a storage", container(4, 0x4004, 0, {0x00010001}), std::nullopt},
        {"StoreRemoved names a storage", container(4, 0x4005, 0, {0x00010001}), std::nullopt},
        {"no parameter", container(4, 0x4002, 0, {}), std::nullopt},
        {"a parameter past the length field", with_length(container(4, 0x4002, 0, {5}), 12),
         std::nullopt},
        {"object 0", container(4, 0x4002, 0, {0}), std::nullopt},
        {"every object", container(4, 0x4003, 0, {0xFFFFFFFF}), std::nullopt},
        {"not a change", container(4, 0x4006, 0, {5}), std::nullopt},
        {"a response", container(3, 0x4002, 0, {5}), std::nullopt},
    };
    // The behaviour is streamed into the message of each failing expectation.
    for (const Case& c : cases) EXPECT_EQ(event_object(c.bytes), c.object) << c.behaviour;
}

// note_object queues an event; take_objects drains the queue and numbers each event in arrival
// order.
TEST(DeviceEvents, ObjectsAreTakenOnceAndTooManyMakeThePhoneDirty) {
    DeviceEvents events;
    EXPECT_FALSE(events.pending());
    events.note_object({0x4002, 7});
    events.note_object({0x4003, 8});
    EXPECT_TRUE(events.pending());
    EXPECT_FALSE(events.dirty.load());
    // Numbered in the order they arrived, whatever they came with.
    EXPECT_EQ(events.take_objects(), (std::vector<ObjectEvent>{{0x4002, 7, 1}, {0x4003, 8, 2}}));
    // arrived equals the last number handed out.
    EXPECT_EQ(events.arrived.load(), 2u);
    EXPECT_FALSE(events.pending());

    // This runs MAX_NOTED_OBJECTS + 1 times, one past the limit. Passing the limit marks the phone
    // dirty, and the queue is dropped whole rather than cut short.
    for (size_t i = 0; i <= DeviceEvents::MAX_NOTED_OBJECTS; ++i) events.note_object({0x4002, 9});
    EXPECT_TRUE(events.dirty.load());
    EXPECT_TRUE(events.take_objects().empty());
}

// Worked cases: 28 gives 3 × 28 = 84, 63 gives 2 × 63 = 126, 8 gives 64, 512 gives 512, and a zero
// packet still gives 64.
TEST(EventTransferSize, SmallestMultipleOfThePacketThatHolds64Bytes) {
    struct Case {
        uint16_t packet;
        size_t expected;
    };
    const Case cases[] = {{28, 84}, {64, 64}, {8, 64}, {512, 512}, {63, 126}, {0, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(event_transfer_size(c.packet), c.expected);
    }
}

// The table is process-wide, so each test uses serials of its own. find never creates an entry,
// unlike device_events.
TEST(DeviceEventsTable, OneSharedStatePerSerial) {
    std::shared_ptr<DeviceEvents> a = device_events("events-test-A");
    EXPECT_EQ(device_events("events-test-A"), a);
    EXPECT_NE(device_events("events-test-B"), a);
    EXPECT_EQ(DEVICE_EVENTS().find("events-test-A"), a);
    EXPECT_EQ(DEVICE_EVENTS().find("events-test-never-asked"), nullptr);
    EXPECT_EQ(a->changes.load(), 0u);
    EXPECT_FALSE(a->dirty.load());
    EXPECT_FALSE(a->live.load());
}

// A phone with its interface claimed, ready for a listener.
struct EventRig {
    // Members are built in declaration order, so the bus and phone exist before the device is
    // opened and interface 0 claimed. The logging tests below read "[mtp]" lines from stderr with
    // only this setting made.
    explicit EventRig(uint16_t packet = 64) : phone(bus, config(packet)) {
        device = std::move(bus.open(phone.device().info()).value());
        interface = std::move(device->claim(0).value());
        env.set("KORVEL_MTP_DEBUG", "");
    }
    // Only the interrupt packet size differs from the default phone.
    static PhoneConfig config(uint16_t packet) {
        PhoneConfig c;
        c.interrupt_packet = packet;
        return c;
    }
    // Returns no listener when the endpoint can't be opened, as the last test shows. The listener
    // shares `events` with the rig.
    std::optional<EventListener> start() {
        return EventListener::start(*interface, phone.config().interrupt_in, events, env);
    }

    // Destruction runs in reverse, so interface and device go before the phone and bus they were
    // opened on.
    SimBus bus;
    SimPhone phone;
    MapEnvironment env;
    std::shared_ptr<DeviceEvents> events = std::make_shared<DeviceEvents>();
    std::unique_ptr<usb::Device> device;
    std::unique_ptr<usb::Interface> interface;
};

// Every case ends with a StoreAdded marker, so the awaited count is the case's own changes plus
// one.
TEST(EventListener, CountsChangeEventsAndNotesTheirObjects) {
    struct Case {
        const char* name;
        uint16_t packet;
        std::vector<std::vector<uint8_t>> sent;
        uint64_t changes;
        std::vector<ObjectEvent> objects;
    };
    // With 28-byte packets, the 16- and 20-byte containers each fit one packet of the 84-byte
    // transfer. The 7-byte completion is ignored like any non-change.
    const Case cases[] = {
        {"one ObjectAdded", 64, {container(4, 0x4002, 0, {5})}, 1, {{0x4002, 5, 1}}},
        {"not a change", 64, {container(4, 0x4006, 0, {})}, 0, {}},
        {"a short completion", 64, {{8, 0, 0, 0, 4, 0, 0x02}}, 0, {}},
        {"a response on the interrupt endpoint", 64, {container(3, 0x4002, 0, {})}, 0, {}},
        {"several, with 28-byte packets",
         28,
         {container(4, 0x4002, 0, {1}), container(4, 0x4003, 0, {1}),
          container(4, 0xC801, 0, {2, 0xDC07})},
         3,
         {{0x4002, 1, 1}, {0x4003, 1, 2}, {0xC801, 2, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventRig rig(c.packet);
        std::optional<EventListener> listener = rig.start();
        ASSERT_TRUE(listener.has_value());
        // live is set before start returns, not later by the thread.
        EXPECT_TRUE(rig.events->live.load());
        for (const auto& bytes : c.sent) rig.phone.send_interrupt(bytes);
        // Events are taken in order: once this one counts, all before it did.
        rig.phone.send_event(0x4004);
        ASSERT_TRUE(eventually([&] { return rig.events->changes.load() == c.changes + 1; }));
        // StoreAdded names no object: the caches go whatever it was about.
        EXPECT_TRUE(rig.events->dirty.load());
        // Object numbers start at 1 for each fresh DeviceEvents; the StoreAdded marker adds no
        // entry.
        EXPECT_EQ(rig.events->take_objects(), c.objects);
        // Destroying the listener clears live but leaves the count alone.
        listener.reset();
        EXPECT_FALSE(rig.events->live.load());
        EXPECT_EQ(rig.events->changes.load(), c.changes + 1);
        // Each transfer holds 64 bytes in whole packets.
        std::vector<size_t> submitted =
            rig.phone.device().stats(rig.phone.config().interrupt_in).submitted;
        // For 28-byte packets this is 84.
        EXPECT_EQ(submitted.front(), event_transfer_size(c.packet));
    }
}

TEST(EventListener, WhoeverSeesTheCountRaisedFindsTheEventNoted) {
    // The explorer lists again once the count rises, and that listing's
    // operation takes the noted events first: an event counted before it
    // is noted would let the listing run on caches the event must drop.
    // A watcher reads the count as fast as it can while events stream in.
    EventRig rig;
    std::optional<EventListener> listener = rig.start();
    ASSERT_TRUE(listener.has_value());
    constexpr uint32_t kEvents = 500;
    // Looks that found the count ahead of the events noted.
    std::atomic<uint64_t> early_looks{0};
    // Spins until it has seen all 500 counted or 20 seconds pass.
    std::thread watcher([&] {
        // The bound only keeps a broken build from hanging.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (uint64_t seen = 0; seen < kEvents && std::chrono::steady_clock::now() < give_up;) {
            seen = rig.events->changes.load();
            // changes is read before arrived, and arrived only grows. So arrived below the count
            // already read means that event was counted before it was noted.
            if (rig.events->arrived.load() < seen) early_looks.fetch_add(1);
        }
    });
    // Distinct parameters 1..500, each an ObjectAdded.
    for (uint32_t i = 1; i <= kEvents; ++i) rig.phone.send_interrupt(container(4, 0x4002, 0, {i}));
    watcher.join();
    EXPECT_EQ(rig.events->changes.load(), kEvents);
    EXPECT_EQ(early_looks.load(), 0u);
}

// The expected line is the first 16 bytes of a 20-byte container: length 0x14, type 4, code
// 0x4002, transaction 0, then 0x11223344 little-endian. The second parameter, 5, is not logged.
TEST(EventListener, LogsEachEventsFirstBytes) {
    EventRig rig;
    testing::internal::CaptureStderr();
    std::optional<EventListener> listener = rig.start();
    std::vector<uint8_t> bytes = container(4, 0x4002, 0, {0x11223344, 5});
    rig.phone.send_interrupt(bytes);
    // Waiting for the count ensures the log line was written before capture ends.
    ASSERT_TRUE(eventually([&] { return rig.events->changes.load() == 1; }));
    // Stopping the thread first means nothing writes to stderr after capture ends.
    listener.reset();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[mtp] event: [14, 00, 00, 00, 04, 00, 02, 40, 00, 00, 00, 00, 44, 33, "
                          "22, 11]\n"));
}

// After unplug the thread ends on its own: live drops without reset, and the earlier count of 1
// survives.
TEST(EventListener, UnplugEndsItAndKeepsTheCount) {
    EventRig rig;
    testing::internal::CaptureStderr();
    std::optional<EventListener> listener = rig.start();
    rig.phone.send_event(0x4002);
    ASSERT_TRUE(eventually([&] { return rig.events->changes.load() == 1; }));
    rig.phone.unplug();
    ASSERT_TRUE(eventually([&] { return !rig.events->live.load(); }));
    listener.reset();
    EXPECT_EQ(rig.events->changes.load(), 1u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[mtp] event listener stopped: the phone was disconnected\n"));
}

TEST(EventListener, StopsAndJoinsWhileWaiting) {
    EventRig rig;
    std::optional<EventListener> listener = rig.start();
    ASSERT_TRUE(listener.has_value());
    // The kernel names the thread through /proc, so this also checks that it was started.
    ASSERT_TRUE(eventually([] { return threads_named("mtp-events") == 1; }));
    listener.reset();
    // Zero right after reset shows that destruction joins the thread rather than detaching it.
    EXPECT_EQ(threads_named("mtp-events"), 0);
    EXPECT_FALSE(rig.events->live.load());
    // Its endpoint was released: another listener can open it.
    std::optional<EventListener> again = rig.start();
    EXPECT_TRUE(again.has_value());
}

// The simulated phone has no 0x85 on interface 0. start fails, logs why, and leaves live as it
// found it.
TEST(EventListener, NoListenerWhenTheEndpointCannotBeOpened) {
    EventRig rig;
    rig.events->live.store(true);  // left as it was
    testing::internal::CaptureStderr();
    std::optional<EventListener> listener =
        EventListener::start(*rig.interface, 0x85, rig.events, rig.env);
    EXPECT_FALSE(listener.has_value());
    EXPECT_TRUE(rig.events->live.load());
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[mtp] event endpoint 0x85: no endpoint 0x85 on interface 0\n"));
}

}  // namespace
}  // namespace korvel_core::mtp
