// The simulated bus must behave like a real one where the MTP driver can
// tell the difference: packets, transfer ends, order, time-outs, cancels.

#include "testing/usb/sim_bus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace korvel_testing {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using usb::TransferStatus;

// Endpoint addresses with the high bit set are IN endpoints, following the USB convention.
constexpr uint8_t IN = 0x81;
constexpr uint8_t OUT = 0x01;
constexpr uint8_t INTR = 0x82;

// Records what the host sends and answers as told.
class Recorder final : public SimFunction {
  public:
    // Keeps a copy of every OUT payload in arrival order and answers with whatever outcome the
    // test has set.
    OutOutcome on_out(uint8_t, std::span<const uint8_t> bytes) override {
        received.emplace_back(bytes.begin(), bytes.end());
        return outcome;
    }
    std::vector<std::vector<uint8_t>> received;
    OutOutcome outcome = OutOutcome::Accept;
};

// Bytes numbered across every write, so a byte out of place shows.
std::vector<uint8_t> numbered(size_t size, size_t start) {
    std::vector<uint8_t> out(size);
    // Values run on across writes because start counts every byte written before. The second of
    // writes sized 1024 and 12 starts at 1024, so the concatenated transfers can be compared with
    // one numbered sequence.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((start + i) * 7);
    return out;
}

struct Bench {
    // Plugs a device with one interface: bulk IN and OUT endpoints of the given packet size and a
    // 64-byte interrupt IN. It then attaches the recorder, opens the device, claims interface 0
    // and opens both bulk endpoints. Each value() assumes that step succeeds.
    explicit Bench(uint16_t packet = 512) {
        SimInterface iface;
        iface.info.number = 0;
        iface.info.interface_class = 6;
        iface.info.name = "MTP";
        iface.endpoints = {{IN, usb::TransferType::Bulk, usb::Direction::In, packet},
                           {OUT, usb::TransferType::Bulk, usb::Direction::Out, packet},
                           {INTR, usb::TransferType::Interrupt, usb::Direction::In, 64}};
        usb::DeviceInfo info;
        info.serial = "S1";
        device = &bus.plug(info, {iface});
        device->set_function(&recorder);
        handle = std::move(bus.open(device->info()).value());
        interface = std::move(handle->claim(0).value());
        in = std::move(interface->open_endpoint(IN).value());
        out = std::move(interface->open_endpoint(OUT).value());
    }
    // The recorder is destroyed before the bus, so it is detached first to keep the device from
    // calling into a dead object.
    ~Bench() { device->set_function(nullptr); }

    FakeClock clock;
    // clock is declared before bus because the bus is built with its address.
    SimBus bus{&clock};
    Recorder recorder;
    SimDevice* device = nullptr;
    std::unique_ptr<usb::Device> handle;
    std::unique_ptr<usb::Interface> interface;
    std::unique_ptr<usb::Endpoint> in;
    std::unique_ptr<usb::Endpoint> out;
};

struct Got {
    TransferStatus status;
    size_t actual;
    bool operator==(const Got&) const = default;
};

// Lets gtest print a mismatched Got as status/actual.
void PrintTo(const Got& g, std::ostream* os) {
    *os << usb::transfer_status_name(g.status) << "/" << g.actual;
}

// Data travels in packets of the endpoint size, and a transfer ends when it is full, on a short
// packet or on a zero-length packet. With 512-byte packets, 1500 bytes are 512, 512 and 476. A
// 1024-byte transfer takes the two full packets, and the next ends on the short 476. A 600-byte
// write into a 100-byte transfer overflows on its first 512-byte packet and delivers nothing.
TEST(SimBus, PacketModelEndsInTransfersLikeARealBus) {
    struct Write {
        size_t size;
        bool zlp = true;
    };
    struct Case {
        const char* name;
        uint16_t packet;
        std::vector<Write> writes;
        std::vector<size_t> transfers;
        std::vector<Got> expected;
    };
    const TransferStatus C = TransferStatus::Completed;
    const Case cases[] = {
        {"a full transfer leaves the rest for the next",
         512,
         {{1500}},
         {1024, 1024},
         {{C, 1024}, {C, 476}}},
        {"a short packet ends a transfer", 512, {{100}}, {65536}, {{C, 100}}},
        {"a zero-length packet ends a write on a packet boundary",
         512,
         {{1024}},
         {65536},
         {{C, 1024}}},
        {"a transfer filled exactly leaves the zero-length packet to the next",
         512,
         {{1024}},
         {1024, 65536},
         {{C, 1024}, {C, 0}}},
        {"without a zero-length packet the next write runs on",
         512,
         {{1024, false}, {12}},
         {65536},
         {{C, 1036}}},
        {"each write that ends short ends its own transfer",
         512,
         {{100}, {12}},
         {65536, 65536},
         {{C, 100}, {C, 12}}},
        {"a packet larger than the room left overflows",
         512,
         {{600}},
         {100},
         {{TransferStatus::Overflow, 0}}},
        {"64-byte packets", 64, {{130}}, {128, 128}, {{C, 128}, {C, 2}}},
        {"1024-byte packets", 1024, {{2048}, {12}}, {65536, 65536}, {{C, 2048}, {C, 12}}},
        {"an empty write is a zero-length packet", 512, {{0}}, {65536}, {{C, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(c.packet);
        std::vector<uint8_t> all;
        for (const Write& w : c.writes) {
            std::vector<uint8_t> bytes = numbered(w.size, all.size());
            all.insert(all.end(), bytes.begin(), bytes.end());
            b.device->push_in(IN, InWrite::of(bytes, w.zlp));
        }
        // All transfers are submitted before any wait, so the data is shared among them in
        // submission order.
        for (size_t length : c.transfers) b.in->submit({}, length);
        std::vector<Got> got;
        std::vector<uint8_t> seen;
        while (b.in->pending() > 0) {
            std::optional<usb::Completion> done = b.in->wait(milliseconds(5000));
            ASSERT_TRUE(done.has_value());
            got.push_back({done->status, done->actual});
            seen.insert(seen.end(), done->buffer.begin(), done->buffer.begin() + done->actual);
        }
        EXPECT_EQ(got, c.expected);
        // What arrived must be an unbroken prefix of everything written, with no byte lost or
        // moved.
        EXPECT_TRUE(std::equal(seen.begin(), seen.end(), all.begin()));
    }
}

TEST(SimBus, AWaitThatTimesOutAdvancesTheClockAndLeavesTheTransferQueued) {
    Bench b;
    auto before = b.clock.now();
    b.in->submit({}, 512);
    // A bulk wait on the fake clock does not sleep. It moves the clock forward by the whole
    // time-out and returns nothing.
    EXPECT_FALSE(b.in->wait(milliseconds(5000)).has_value());
    EXPECT_EQ(b.clock.now() - before, milliseconds(5000));
    EXPECT_EQ(b.in->pending(), 1u);

    b.device->push_in(IN, InWrite::of(numbered(12, 0)));
    b.in->submit({}, 512);
    std::optional<usb::Completion> first = b.in->wait(milliseconds(1));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->actual, 12u);  // the late data goes to the transfer queued first
    EXPECT_EQ(b.in->pending(), 1u);
}

TEST(SimBus, CancelYieldsOneCompletionPerPendingTransferInOrder) {
    Bench b;
    b.device->push_in(IN, InWrite::of(numbered(10, 0)));
    // The first transfer already has data and completes with 10 bytes. Cancelling turns each of
    // the other two into exactly one Cancelled completion, in submission order.
    for (int i = 0; i < 3; ++i) b.in->submit({}, 512);
    b.in->cancel_all();
    std::vector<Got> got;
    while (auto done = b.in->wait(milliseconds(10))) got.push_back({done->status, done->actual});
    EXPECT_THAT(got,
                ElementsAre(Got{TransferStatus::Completed, 10}, Got{TransferStatus::Cancelled, 0},
                            Got{TransferStatus::Cancelled, 0}));
    EXPECT_EQ(b.in->pending(), 0u);
}

TEST(SimBus, BlockingTransferIsServedAfterQueuedOnes) {
    Bench b;
    b.in->submit({}, 512);
    b.device->push_in(IN, InWrite::of(numbered(20, 0)));
    // The blocking transfer queues behind the submitted one, which takes the 20 bytes. The
    // blocking one then times out after 300 ms and leaves the earlier transfer's completion
    // waiting.
    usb::Completion blocked = b.in->transfer({}, 512, milliseconds(300));
    EXPECT_EQ(blocked.status, TransferStatus::TimedOut);
    EXPECT_EQ(b.in->pending(), 1u);
    EXPECT_EQ(b.in->wait(milliseconds(1))->actual, 20u);

    b.device->push_in(IN, InWrite::of(numbered(30, 0)));
    usb::Completion served = b.in->transfer({}, 512, milliseconds(300));
    EXPECT_EQ(served.status, TransferStatus::Completed);
    EXPECT_EQ(served.actual, 30u);
    // Both blocking lengths are recorded, the one that timed out included.
    EXPECT_THAT(b.device->stats(IN).blocking, ElementsAre(512u, 512u));
}

TEST(SimBus, OutTransfersReachTheDeviceAndZeroBytesIsAZeroLengthPacket) {
    struct Case {
        const char* name;
        OutOutcome outcome;
        bool completes;
        TransferStatus status;
    };
    const Case cases[] = {
        {"accepted", OutOutcome::Accept, true, TransferStatus::Completed},
        {"stalled", OutOutcome::Stall, true, TransferStatus::Stall},
        {"withheld", OutOutcome::Withhold, false, TransferStatus::Completed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.recorder.outcome = c.outcome;
        // Only the first 40 of the 100 bytes go out, and the empty submit arrives as an empty
        // payload. A withheld transfer never completes, so the one behind it is not delivered.
        b.out->submit(numbered(100, 0), 40);
        b.out->submit({}, 0);
        std::optional<usb::Completion> done = b.out->wait(milliseconds(5000));
        ASSERT_EQ(done.has_value(), c.completes);
        if (!c.completes) {
            // The second transfer waits behind the withheld one.
            EXPECT_EQ(b.recorder.received.size(), 1u);
            continue;
        }
        EXPECT_EQ(done->status, c.status);
        ASSERT_EQ(b.recorder.received.size(), 2u);
        EXPECT_EQ(b.recorder.received[0], numbered(40, 0));
        EXPECT_TRUE(b.recorder.received[1].empty());
    }
}

TEST(SimBus, RecordsSubmittedLengthsAndPeakPending) {
    Bench b;
    for (size_t n : {512, 1024, 2048}) b.in->submit({}, n);
    b.in->cancel_all();
    while (b.in->wait(milliseconds(1))) {
    }
    b.in->submit({}, 64);
    EndpointStats s = b.device->stats(IN);
    // Cancelled transfers still count as submitted. Three were pending at once, and cancel_all
    // counts calls, not transfers.
    EXPECT_THAT(s.submitted, ElementsAre(512u, 1024u, 2048u, 64u));
    EXPECT_EQ(s.peak_pending, 3u);
    EXPECT_EQ(s.cancel_calls, 1u);
}

TEST(SimBus, ClaimIsExclusive) {
    Bench b;
    // The interface is still claimed through this same handle, so a second claim fails with the
    // libusb busy error.
    EXPECT_EQ(b.handle->claim(0).error().message(), "LIBUSB_ERROR_BUSY");
    b.out.reset();
    b.in.reset();
    // Endpoints are released before their interface, which must be gone before the claim is tried
    // again.
    b.interface.reset();
    b.device->set_claimed_elsewhere(0, true);
    EXPECT_FALSE(b.handle->claim(0).ok());
    b.device->set_claimed_elsewhere(0, false);
    EXPECT_TRUE(b.handle->claim(0).ok());
}

TEST(SimBus, UnplugFailsPendingAndLaterTransfers) {
    Bench b;
    b.in->submit({}, 512);
    b.device->unplug();
    // Unplugging fails the pending transfer and any later one with NoDevice. It also removes the
    // device from enumeration and makes opening it fail.
    EXPECT_EQ(b.in->wait(milliseconds(1))->status, TransferStatus::NoDevice);
    b.out->submit({1, 2, 3}, 3);
    EXPECT_EQ(b.out->wait(milliseconds(1))->status, TransferStatus::NoDevice);
    EXPECT_TRUE(b.bus.enumerate()->empty());
    EXPECT_FALSE(b.bus.open(b.device->info()).ok());
}

TEST(SimBus, InterruptEndpointWaitsInRealTime) {
    Bench b;
    std::unique_ptr<usb::Endpoint> intr = std::move(b.interface->open_endpoint(INTR).value());
    auto before = b.clock.now();
    intr->submit({}, 64);
    EXPECT_FALSE(intr->wait(milliseconds(1)).has_value());
    // Interrupt endpoints wait in real time, so a wait leaves the fake clock where it was.
    EXPECT_EQ(b.clock.now(), before);

    std::thread sender([&] { b.device->push_in(INTR, InWrite::of(numbered(16, 0))); });
    // 30 seconds is only an upper bound. The wait ends as soon as the other thread pushes its 16
    // bytes.
    std::optional<usb::Completion> done = intr->wait(milliseconds(30000));
    sender.join();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->actual, 16u);
}

TEST(SimBus, AnInterruptedWaitOnTheInterruptEndpointEndsAtOnce) {
    Bench b;
    std::unique_ptr<usb::Endpoint> intr = std::move(b.interface->open_endpoint(INTR).value());
    intr->submit({}, 64);

    // Before the wait: the next one returns none without waiting, and the
    // transfer stays queued.
    intr->interrupt_wait();
    EXPECT_FALSE(intr->wait(milliseconds(30000)).has_value());
    EXPECT_EQ(intr->pending(), 1u);

    // During the wait, from another thread.
    auto waiting = std::async(std::launch::async, [&] { return intr->wait(milliseconds(60000)); });
    // The pause makes it likely that the other thread is already waiting. If the interrupt arrived
    // first, the wait would still return none at once, as shown above.
    std::this_thread::sleep_for(milliseconds(20));
    intr->interrupt_wait();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(waiting.get().has_value());

    // A completion that is ready is still handed over, and the interruption
    // is spent: the wait after it waits again.
    b.device->push_in(INTR, InWrite::of(numbered(16, 0)));
    intr->interrupt_wait();
    std::optional<usb::Completion> done = intr->wait(milliseconds(30000));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->actual, 16u);
    intr->submit({}, 64);
    std::thread sender([&] {
        std::this_thread::sleep_for(milliseconds(20));
        b.device->push_in(INTR, InWrite::of(numbered(8, 0)));
    });
    // The earlier interruption was spent, so this wait must really wait for the 8 bytes pushed
    // after 20 ms.
    done = intr->wait(milliseconds(30000));
    sender.join();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->actual, 8u);
}

TEST(SimBus, LifecycleRecordsHandlesInOrder) {
    auto b = std::make_unique<Bench>();
    // The device is owned by the bus inside Bench, so this pointer stays valid after the handle is
    // closed.
    SimDevice* device = b->device;
    b->in.reset();
    b->out.reset();
    b->interface.reset();
    b->handle.reset();
    // Handles close in the order they are reset here, the endpoints first and the device last,
    // after they were opened in the order Bench made them.
    EXPECT_THAT(
        device->lifecycle(),
        ElementsAre("open device", "claim 0", "open endpoint 0x81", "open endpoint 0x01",
                    "close endpoint 0x81", "close endpoint 0x01", "release 0", "close device"));
}

}  // namespace
}  // namespace korvel_testing
