// The libusb host against a real MTP responder: Debian's umtprd serving a
// temporary folder, reached through the peer harness's libusb replacement.
//
// The replacement must be the libusb this process loads, so it has to be on
// LD_LIBRARY_PATH before the process starts: each case runs in a child
// process of its own against a responder of its own (see
// testing/usb/mtp_peer_test.hpp) and makes the files it needs there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <span>
#include <thread>

#include "lib/process.hpp"
#include "mtp/codes.hpp"
#include "mtp/datasets.hpp"
#include "mtp/events.hpp"
#include "mtp/transfers.hpp"
#include "mtp/usb_link.hpp"
#include "mtp/wire.hpp"
#include "platform/libusb/libusb.hpp"
#include "platform/usb/usb.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/usb/mtp_peer.hpp"
#include "testing/usb/mtp_peer_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace mtp = korvel_core::mtp;
namespace usb = korvel_core::usb;
using korvel_core::Status;
using std::chrono::milliseconds;

// The responder as run.sh configures it.
constexpr const char* kSerial = "01234567";
constexpr const char* kMtpInterfaceName = "MTP";
constexpr uint8_t kStillImageClass = 6;

constexpr const char* kBigName = "big.bin";
constexpr const char* kUploadName = "upload.bin";
constexpr size_t kBigSize = 50'000'000;

constexpr milliseconds kIoTimeout{5000};
constexpr size_t kReadSize = 65536;
constexpr size_t kChunk = 1 << 20;
constexpr size_t kInFlight = mtp::link_timing::DEFAULT_IN_FLIGHT;

// ---------------------------------------------------------------------------
// The responder as raw USB, and through the driver's PTP link.

constexpr uint32_t kRootParent = 0xFFFFFFFF;  // "the storage's root" as a parent
constexpr uint32_t kAllFormats = 0;
constexpr size_t kHeader = mtp::CONTAINER_HEADER;

// The responder's MTP interface, claimed, with its three endpoints. Members
// are destroyed in reverse: endpoints first, then the interface, then the
// device, as the host requires.
struct RawPeer {
    std::unique_ptr<usb::Device> device;
    std::unique_ptr<usb::Interface> interface;
    std::unique_ptr<usb::Endpoint> bulk_in;
    std::unique_ptr<usb::Endpoint> bulk_out;
    std::unique_ptr<usb::Endpoint> events;
};

std::optional<usb::DeviceInfo> find_responder(const std::vector<usb::DeviceInfo>& devices) {
    for (const usb::DeviceInfo& d : devices) {
        if (d.serial == kSerial) return d;
    }
    return std::nullopt;
}

void open_raw(RawPeer& peer) {
    auto devices = usb::libusb_host().enumerate();
    ASSERT_TRUE(devices) << devices.error().alt();
    auto info = find_responder(*devices);
    ASSERT_TRUE(info);
    auto device = usb::libusb_host().open(*info);
    ASSERT_TRUE(device) << device.error().alt();
    peer.device = std::move(*device);
    auto interface = peer.device->claim(0);
    ASSERT_TRUE(interface) << interface.error().alt();
    peer.interface = std::move(*interface);
    for (const usb::EndpointDescriptor& e : peer.interface->endpoints()) {
        auto endpoint = peer.interface->open_endpoint(e.address);
        ASSERT_TRUE(endpoint) << endpoint.error().alt();
        if (e.type == usb::TransferType::Interrupt) {
            peer.events = std::move(*endpoint);
        } else if (e.direction == usb::Direction::In) {
            peer.bulk_in = std::move(*endpoint);
        } else {
            peer.bulk_out = std::move(*endpoint);
        }
    }
    ASSERT_TRUE(peer.bulk_in && peer.bulk_out && peer.events);
}

void send_raw(usb::Endpoint& out, std::vector<uint8_t> bytes) {
    size_t length = bytes.size();
    out.submit(std::move(bytes), length);
    auto done = out.wait(kIoTimeout);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->ok()) << usb::transfer_status_name(done->status);
}

// Bulk IN as the link uses it, noting on the link's own thread how many
// transfers were still queued after each one it received, and how many bytes
// it had received by then. (The download's writes run on another thread,
// behind the link, so only here is the queue seen where the link is.)
class QueueWatch final : public usb::Endpoint {
  public:
    explicit QueueWatch(std::unique_ptr<usb::Endpoint> inner) : inner_(std::move(inner)) {}
    struct Seen {
        uint64_t received;  // bytes the link had received, this completion's included
        size_t queued;      // transfers still queued after it
    };
    std::vector<Seen> seen;

    const usb::EndpointDescriptor& descriptor() const override { return inner_->descriptor(); }
    void submit(std::vector<uint8_t> buffer, size_t length) override {
        inner_->submit(std::move(buffer), length);
    }
    std::optional<usb::Completion> wait(milliseconds timeout) override {
        std::optional<usb::Completion> c = inner_->wait(timeout);
        if (c && c->ok()) {
            received_ += c->actual;
            seen.push_back({received_, inner_->pending()});
        }
        return c;
    }
    size_t pending() const override { return inner_->pending(); }
    void cancel_all() override { inner_->cancel_all(); }
    void interrupt_wait() override { inner_->interrupt_wait(); }
    usb::Completion transfer(std::vector<uint8_t> buffer, size_t length,
                             milliseconds timeout) override {
        return inner_->transfer(std::move(buffer), length, timeout);
    }

  private:
    std::unique_ptr<usb::Endpoint> inner_;
    uint64_t received_ = 0;
};

// The responder through the driver's own link, with a session open.
struct MtpPeer {
    std::unique_ptr<mtp::UsbLink> link;
    QueueWatch* bulk_in = nullptr;  // owned by the link
    uint8_t event_address = 0;
    uint32_t storage = 0;
};

void open_mtp(MtpPeer& peer) {
    RawPeer raw;
    ASSERT_NO_FATAL_FAILURE(open_raw(raw));
    peer.event_address = raw.events->descriptor().address;
    raw.events.reset();
    auto watched = std::make_unique<QueueWatch>(std::move(raw.bulk_in));
    peer.bulk_in = watched.get();
    peer.link = std::make_unique<mtp::UsbLink>(std::move(raw.device), std::move(raw.interface),
                                               std::move(watched), std::move(raw.bulk_out));
    auto session = peer.link->open_session();
    ASSERT_TRUE(session) << session.error().alt();
    auto storages = peer.link->transact(mtp::op::GetStorageIDs, {}, true);
    ASSERT_TRUE(storages) << storages.error().alt();
    ASSERT_EQ(storages->code, mtp::rc::OK);
    auto ids = mtp::parse_u32_array(storages->data);
    ASSERT_FALSE(ids.empty());
    peer.storage = ids[0];
}

// The objects in the storage's root folder.
std::vector<mtp::Child> list_root(MtpPeer& peer) {
    std::vector<mtp::Child> children;
    auto handles = peer.link->transact(mtp::op::GetObjectHandles,
                                       {peer.storage, kAllFormats, kRootParent}, true);
    EXPECT_TRUE(handles) << handles.error().alt();
    if (!handles) return children;
    EXPECT_EQ(handles->code, mtp::rc::OK);
    for (uint32_t handle : mtp::parse_u32_array(handles->data)) {
        auto info = peer.link->transact(mtp::op::GetObjectInfo, {handle}, true);
        EXPECT_TRUE(info && info->code == mtp::rc::OK);
        if (info) children.push_back(mtp::parse_object_info(handle, info->data));
    }
    return children;
}

std::optional<uint32_t> find_object(MtpPeer& peer, const std::string& name) {
    for (const mtp::Child& child : list_root(peer)) {
        if (child.name == name) return child.handle;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Files.

// Deterministic bytes that no two offsets of a 50 MB file repeat in step.
void write_pattern(const fs::path& path, size_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(kChunk / 8);
    uint64_t x = seed | 1;
    for (size_t written = 0; written < size;) {
        for (uint64_t& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        size_t n = std::min(size - written, kChunk);
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        written += n;
    }
}

double mb_per_second(size_t bytes, std::chrono::steady_clock::duration took) {
    double seconds = std::chrono::duration<double>(took).count();
    return seconds > 0 ? double(bytes) / 1e6 / seconds : 0;
}

// The served folder with a 50 MB file and a subfolder in it, made before a
// session lists it.
fs::path serve_big_file() {
    const fs::path folder = korvel_testing::mtp_peer_folder();
    fs::create_directories(folder / "sub");
    write_pattern(folder / kBigName, kBigSize, 0x6b6f7276656c);
    return folder / kBigName;
}

}  // namespace

// ---------------------------------------------------------------------------
// The cases, against the responder.

MTP_PEER_TEST(PeerClient, FindsTheResponderWithItsSerialAndMtpInterface) {
    auto devices = usb::libusb_host().enumerate();
    ASSERT_TRUE(devices) << devices.error().alt();
    auto info = find_responder(*devices);
    ASSERT_TRUE(info) << "no device with serial " << kSerial;
    EXPECT_FALSE(info->product.empty());
    EXPECT_FALSE(info->location.empty());
    ASSERT_EQ(info->interfaces.size(), 1u);
    EXPECT_EQ(info->interfaces[0].number, 0);
    EXPECT_EQ(info->interfaces[0].interface_class, kStillImageClass);
    EXPECT_EQ(info->interfaces[0].name, kMtpInterfaceName);
}

MTP_PEER_TEST(PeerClient, ClaimsExclusivelyUntilReleased) {
    auto devices = usb::libusb_host().enumerate();
    ASSERT_TRUE(devices) << devices.error().alt();
    auto info = find_responder(*devices);
    ASSERT_TRUE(info);
    auto first = usb::libusb_host().open(*info);
    auto second = usb::libusb_host().open(*info);
    ASSERT_TRUE(first && second);
    auto held = (*first)->claim(0);
    ASSERT_TRUE(held) << held.error().alt();
    EXPECT_EQ(held.value()->info().name, kMtpInterfaceName);

    auto busy = (*second)->claim(0);
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().message().find("busy"), std::string::npos) << busy.error().alt();
    auto again = (*first)->claim(0);
    ASSERT_FALSE(again) << "a handle must not claim what it already holds";

    held.value().reset();
    auto after_release = (*second)->claim(0);
    EXPECT_TRUE(after_release) << after_release.error().alt();
}

MTP_PEER_TEST(PeerClient, ListsTheEndpointsOfTheClaimedInterface) {
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_raw(peer));
    struct Expected {
        uint8_t address;
        usb::TransferType type;
        usb::Direction direction;
        uint16_t max_packet;
    };
    const Expected expected[] = {
        {0x81, usb::TransferType::Bulk, usb::Direction::In, 512},
        {0x01, usb::TransferType::Bulk, usb::Direction::Out, 512},
        {0x82, usb::TransferType::Interrupt, usb::Direction::In, 28},
    };
    auto endpoints = peer.interface->endpoints();
    ASSERT_EQ(endpoints.size(), std::size(expected));
    for (size_t i = 0; i < endpoints.size(); ++i) {
        EXPECT_EQ(endpoints[i].address, expected[i].address) << i;
        EXPECT_EQ(endpoints[i].type, expected[i].type) << i;
        EXPECT_EQ(endpoints[i].direction, expected[i].direction) << i;
        EXPECT_EQ(endpoints[i].max_packet_size, expected[i].max_packet) << i;
    }
    EXPECT_EQ(peer.events->max_packet_size(), 28);
    EXPECT_FALSE(peer.interface->open_endpoint(0x83)) << "not an endpoint of the interface";
}

MTP_PEER_TEST(PeerClient, KeepsQueuedTransfersInOrderAcrossTimeoutsAndCancels) {
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_raw(peer));
    const size_t event_size = mtp::event_transfer_size(peer.events->max_packet_size());

    // Nothing arrives on the interrupt endpoint without a change: the wait
    // times out and leaves the transfer queued, and a cancel still gives
    // exactly one completion per transfer.
    peer.events->submit({}, event_size);
    peer.events->submit({}, event_size);
    EXPECT_FALSE(peer.events->wait(milliseconds(50)));
    EXPECT_EQ(peer.events->pending(), 2u);
    peer.events->cancel_all();
    for (int i = 0; i < 2; ++i) {
        auto c = peer.events->wait(kIoTimeout);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->status, usb::TransferStatus::Cancelled);
        EXPECT_EQ(c->buffer.size(), event_size) << "the buffer comes back for reuse";
    }
    EXPECT_EQ(peer.events->pending(), 0u);
    EXPECT_FALSE(peer.events->wait(milliseconds(10)));

    // A transfer that cannot be submitted (here: longer than its buffer)
    // comes back failed, in its place in the queue.
    peer.bulk_out->submit(std::vector<uint8_t>(4), kHeader);
    auto open = mtp::command_container(mtp::op::OpenSession, 1, {1});
    size_t open_length = open.size();
    peer.bulk_out->submit(std::move(open), open_length);
    auto refused = peer.bulk_out->wait(kIoTimeout);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, usb::TransferStatus::Error);
    auto sent = peer.bulk_out->wait(kIoTimeout);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->ok());

    // A blocking read is served after the queued one: the queued transfer
    // takes the OpenSession response, the blocking one the next reply.
    peer.bulk_in->submit({}, kReadSize);
    ASSERT_NO_FATAL_FAILURE(
        send_raw(*peer.bulk_out, mtp::command_container(mtp::op::GetStorageIDs, 2, {})));
    usb::Completion blocking = peer.bulk_in->transfer({}, kReadSize, kIoTimeout);
    ASSERT_TRUE(blocking.ok()) << usb::transfer_status_name(blocking.status);
    auto queued = peer.bulk_in->wait(kIoTimeout);
    ASSERT_TRUE(queued && queued->ok());
    ASSERT_GE(queued->actual, kHeader);
    EXPECT_EQ(mtp::container_type(queued->buffer), mtp::container::Response);
    EXPECT_EQ(mtp::container_code(queued->buffer), mtp::rc::OK);
    ASSERT_GE(blocking.actual, kHeader);
    EXPECT_EQ(mtp::container_type(blocking.buffer), mtp::container::Data);
    EXPECT_EQ(mtp::container_code(blocking.buffer), mtp::op::GetStorageIDs);

    // With nothing left to read (once the GetStorageIDs response is taken),
    // a blocking read times out.
    usb::Completion response = peer.bulk_in->transfer({}, kReadSize, kIoTimeout);
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(mtp::container_type(response.buffer), mtp::container::Response);
    usb::Completion idle = peer.bulk_in->transfer({}, kReadSize, milliseconds(100));
    EXPECT_EQ(idle.status, usb::TransferStatus::TimedOut);

    // Endpoints destroyed with transfers still queued take them back first.
    peer.bulk_in->submit({}, kReadSize);
    peer.events->submit({}, event_size);
    peer.bulk_in.reset();
    peer.events.reset();
}

MTP_PEER_TEST(PeerClient, OpensASessionAndListsTheFolder) {
    serve_big_file();
    MtpPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_mtp(peer));
    std::set<std::string> names;
    for (const mtp::Child& child : list_root(peer)) names.insert(child.name);
    EXPECT_TRUE(names.count(kBigName) && names.count("sub"));
}

MTP_PEER_TEST(PeerClient, StreamsA50MBObjectByteIdentical) {
    const fs::path source = serve_big_file();
    MtpPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_mtp(peer));
    auto handle = find_object(peer, kBigName);
    ASSERT_TRUE(handle);

    std::ifstream expected(source, std::ios::binary);
    std::vector<char> want;
    size_t received = 0;
    auto start = std::chrono::steady_clock::now();
    auto sent = peer.link->send_command(mtp::op::GetObject, {*handle});
    ASSERT_TRUE(sent) << sent.error().alt();
    peer.bulk_in->seen.clear();
    auto response = peer.link->stream_in([&](std::span<const uint8_t> bytes) -> Status {
        want.resize(bytes.size());
        expected.read(want.data(), std::streamsize(want.size()));
        if (size_t(expected.gcount()) != bytes.size() ||
            std::memcmp(want.data(), bytes.data(), bytes.size()) != 0) {
            return korvel_core::errorf("bytes differ from the file after offset %zu", received);
        }
        received += bytes.size();
        return {};
    });
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(response) << response.error().alt();
    EXPECT_EQ(response->code, mtp::rc::OK);
    EXPECT_EQ(received, kBigSize);
    // A finished transfer is replaced before its bytes are written. Near the
    // end the rest of the data and the response need fewer transfers, and no
    // more are queued.
    size_t fewest_queued = SIZE_MAX;
    for (const QueueWatch::Seen& s : peer.bulk_in->seen) {
        if (kBigSize + kHeader - std::min<uint64_t>(s.received, kBigSize + kHeader) >=
            kInFlight * kChunk)
            fewest_queued = std::min(fewest_queued, s.queued);
    }
    EXPECT_GE(fewest_queued, kInFlight - 1) << "the queue ran dry during the download";
    std::printf("GetObject of %zu bytes: %.1f MB/s\n", kBigSize, mb_per_second(kBigSize, took));
}

MTP_PEER_TEST(PeerClient, UploadsA50MBFileByteIdentical) {
    korvel_testing::TempFolder local;
    const std::string source = local / kUploadName;
    write_pattern(source, kBigSize, 0x75706c6f6164);
    fs::path landed = korvel_testing::mtp_peer_folder() / kUploadName;
    uint64_t size = fs::file_size(source);
    MtpPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_mtp(peer));

    auto start = std::chrono::steady_clock::now();
    auto info =
        mtp::object_info_dataset(peer.storage, kRootParent, kUploadName, false, size).value();
    auto accepted = peer.link->data_out(mtp::op::SendObjectInfo, {peer.storage, kRootParent},
                                        mtp::bytes_source(info));
    ASSERT_TRUE(accepted) << accepted.error().alt();
    ASSERT_EQ(accepted->code, mtp::rc::OK);
    auto file = mtp::FileSource::open(source, size);
    ASSERT_TRUE(file) << file.error().alt();
    auto stored = peer.link->data_out(mtp::op::SendObject, {}, file->source());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(stored) << stored.error().alt();
    EXPECT_EQ(stored->code, mtp::rc::OK);
    EXPECT_TRUE(korvel_testing::same_file(source, landed)) << landed;
    std::printf("SendObject of %llu bytes: %.1f MB/s\n", (unsigned long long)size,
                mb_per_second(size, took));
}

// The event endpoint of a session that has listed the root: umtprd watches
// the folders it has listed in the session. The endpoint must go before the
// link.
static void open_events(MtpPeer& peer, std::unique_ptr<usb::Endpoint>& events) {
    ASSERT_NO_FATAL_FAILURE(open_mtp(peer));
    list_root(peer);
    auto opened = peer.link->interface().open_endpoint(peer.event_address);
    ASSERT_TRUE(opened) << opened.error().alt();
    events = std::move(*opened);
}

MTP_PEER_TEST(PeerClient, ReportsObjectAddedWhenAFileAppears) {
    fs::path folder = korvel_testing::mtp_peer_folder();
    MtpPeer peer;
    std::unique_ptr<usb::Endpoint> events;
    ASSERT_NO_FATAL_FAILURE(open_events(peer, events));

    std::ofstream(folder / "appeared.txt") << "new";
    const size_t event_size = mtp::event_transfer_size(events->max_packet_size());
    bool added = false;
    for (int tries = 0; tries < 8 && !added; ++tries) {
        events->submit({}, event_size);
        auto c = events->wait(kIoTimeout);
        ASSERT_TRUE(c) << "no event within " << kIoTimeout.count() << " ms";
        ASSERT_TRUE(c->ok()) << usb::transfer_status_name(c->status);
        ASSERT_GE(c->actual, kHeader);
        added = mtp::container_type(c->buffer) == mtp::container::Event &&
                mtp::container_code(c->buffer) == mtp::event::ObjectAdded;
    }
    EXPECT_TRUE(added);
}

// A command the phone refuses leaves it answering the next one, as a phone
// does. umtprd returns from these two failures with its folder lock held and
// then waits on it for ever; the harness starts it with the mend of
// testing/umtprd_fixes, which this holds to.
MTP_PEER_TEST(PeerClient, ARefusedCommandLeavesTheResponderAnswering) {
    fs::path folder = korvel_testing::mtp_peer_folder();
    std::ofstream(folder / "kept.txt") << "kept";
    MtpPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_mtp(peer));
    constexpr uint32_t kNoSuchStorage = 0x00090001;
    ASSERT_NE(peer.storage, kNoSuchStorage);
    struct Case {
        const char* what;
        std::function<korvel_core::Result<mtp::Transaction>()> refused;
        uint16_t answer;
    } cases[] = {
        {"the handles of a storage the phone does not have",
         [&] {
             return peer.link->transact(mtp::op::GetObjectHandles,
                                        {kNoSuchStorage, kAllFormats, kRootParent}, true);
         },
         mtp::rc::InvalidStorageID},
        {"a send whose object went after its SendObjectInfo",
         [&]() -> korvel_core::Result<mtp::Transaction> {
             auto info =
                 mtp::object_info_dataset(peer.storage, kRootParent, "gone.bin", false, 4).value();
             auto accepted = peer.link->data_out(
                 mtp::op::SendObjectInfo, {peer.storage, kRootParent}, mtp::bytes_source(info));
             if (!accepted) return std::move(accepted).error();
             if (accepted->code != mtp::rc::OK || accepted->params.size() < 3)
                 return korvel_core::errorf("SendObjectInfo answered 0x%04x", accepted->code);
             auto deleted =
                 peer.link->transact(mtp::op::DeleteObject, {accepted->params[2]}, false);
             if (!deleted) return std::move(deleted).error();
             return peer.link->transact(mtp::op::SendObject, {}, false);
         },
         mtp::rc::InvalidObjectHandle},
    };
    for (const Case& c : cases) {
        auto refused = c.refused();
        ASSERT_TRUE(refused) << c.what << ": " << refused.error().alt();
        EXPECT_EQ(refused->code, c.answer) << c.what;
        // Listing takes the lock the failure left held.
        std::set<std::string> names;
        for (const mtp::Child& child : list_root(peer)) names.insert(child.name);
        EXPECT_EQ(names, std::set<std::string>{"kept.txt"}) << c.what;
    }
}

MTP_PEER_TEST(PeerClient, AnInterruptedEventWaitEndsAtOnceAndKeepsItsTransfer) {
    fs::path folder = korvel_testing::mtp_peer_folder();
    MtpPeer peer;
    std::unique_ptr<usb::Endpoint> events;
    ASSERT_NO_FATAL_FAILURE(open_events(peer, events));
    events->submit({}, mtp::event_transfer_size(events->max_packet_size()));

    events->interrupt_wait();
    EXPECT_FALSE(events->wait(std::chrono::milliseconds(60000)).has_value());
    EXPECT_EQ(events->pending(), 1u);

    auto waiting = std::async(std::launch::async,
                              [&] { return events->wait(std::chrono::milliseconds(60000)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    events->interrupt_wait();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(waiting.get().has_value());

    // The transfer left queued still hears the phone.
    std::ofstream(folder / "appeared.txt") << "new";
    auto c = events->wait(kIoTimeout);
    ASSERT_TRUE(c) << "no event within " << kIoTimeout.count() << " ms";
    ASSERT_TRUE(c->ok()) << usb::transfer_status_name(c->status);
    EXPECT_EQ(mtp::container_type(c->buffer), mtp::container::Event);
}

MTP_PEER_TEST(PeerClient, CountsChangesWhileADownloadRuns) {
    fs::path folder = korvel_testing::mtp_peer_folder();
    serve_big_file();
    MtpPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_mtp(peer));
    auto handle = find_object(peer, kBigName);
    ASSERT_TRUE(handle);
    auto events = std::make_shared<mtp::DeviceEvents>();
    peer.link->set_listener(
        mtp::EventListener::start(peer.link->interface(), peer.event_address, events));
    ASSERT_TRUE(peer.link->has_listener());
    EXPECT_TRUE(events->live);

    // The listener's thread waits on the interrupt endpoint while this one
    // streams from bulk IN, and the file appears in the middle.
    size_t received = 0;
    ASSERT_TRUE(peer.link->send_command(mtp::op::GetObject, {*handle}));
    auto response = peer.link->stream_in([&](std::span<const uint8_t> bytes) -> Status {
        if (received == 0) std::ofstream(folder / "during-download.txt") << "new";
        received += bytes.size();
        return {};
    });
    ASSERT_TRUE(response) << response.error().alt();
    EXPECT_EQ(response->code, mtp::rc::OK);
    EXPECT_EQ(received, kBigSize);

    // The event comes from the responder's own thread; give it a while.
    for (int i = 0; i < 500 && events->changes == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_GE(events->changes, 1u);
    // A file the session did not make: its object waits for the next
    // operation, which drops the caches for it.
    EXPECT_TRUE(events->pending());
    peer.link.reset();
    EXPECT_FALSE(events->live) << "the listener stops with its link";
}
