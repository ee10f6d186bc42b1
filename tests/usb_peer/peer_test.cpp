// The libusb host against a real MTP responder: Debian's umtprd serving a
// temporary folder, reached through the peer harness's libusb replacement.
//
// The replacement must be the libusb this process loads, so it has to be on
// LD_LIBRARY_PATH before the process starts. The test therefore runs in two
// processes: the parent (an ordinary test) builds the harness into the build
// tree, fills a folder, starts the responder, and runs this same executable
// again with the variables set; in that child the client cases below are
// registered and run against the responder. The parent always stops the
// responder, whatever the child did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <span>

#include "lib/env.hpp"
#include "lib/process.hpp"
#include "platform/usb/usb.hpp"

namespace {

namespace fs = std::filesystem;
namespace usb = korvel_core::usb;
using korvel_core::Environment;
using korvel_core::ProcessOptions;
using korvel_core::ProcessRunner;
using std::chrono::milliseconds;

// What the parent tells the child.
constexpr const char* kFolderVar = "KORVEL_USB_PEER_FOLDER";  // the folder umtprd serves
constexpr const char* kUploadVar = "KORVEL_USB_PEER_UPLOAD";  // a local file to upload
constexpr const char* kClientSuite = "PeerClient";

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
constexpr size_t kInFlight = 4;
constexpr size_t kMaxUploadPending = 3;

// ---------------------------------------------------------------------------
// Raw PTP, just enough to drive the responder.

enum : uint16_t {
    kTypeCommand = 1,
    kTypeData = 2,
    kTypeResponse = 3,
    kTypeEvent = 4,
};
enum : uint16_t {
    kOpOpenSession = 0x1002,
    kOpGetStorageIDs = 0x1004,
    kOpGetObjectHandles = 0x1007,
    kOpGetObjectInfo = 0x1008,
    kOpGetObject = 0x1009,
    kOpSendObjectInfo = 0x100C,
    kOpSendObject = 0x100D,
};
constexpr uint16_t kResponseOk = 0x2001;
constexpr uint16_t kEventObjectAdded = 0x4002;
constexpr uint16_t kFormatUndefined = 0x3000;
constexpr uint32_t kRootParent = 0xFFFFFFFF;
constexpr size_t kHeader = 12;
// Offset of the file name in an ObjectInfo dataset.
constexpr size_t kObjectInfoNameOffset = 52;

uint16_t le16(std::span<const uint8_t> b, size_t at) {
    return b[at] | (b[at + 1] << 8);
}
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
std::vector<uint8_t> container(uint32_t length, uint16_t type, uint16_t code, uint32_t tid) {
    std::vector<uint8_t> out;
    put32(out, length);
    put16(out, type);
    put16(out, code);
    put32(out, tid);
    return out;
}
// A PTP string: a count of UTF-16 units with the terminating NUL, then the units.
void put_ptp_string(std::vector<uint8_t>& out, const std::string& ascii) {
    if (ascii.empty()) {
        out.push_back(0);
        return;
    }
    out.push_back(uint8_t(ascii.size() + 1));
    for (char c : ascii) put16(out, uint8_t(c));
    put16(out, 0);
}
std::string ptp_string(std::span<const uint8_t> b, size_t at) {
    if (at >= b.size()) return {};
    std::string text;
    size_t units = b[at];
    for (size_t i = 0; i + 1 < units && at + 2 + 2 * i < b.size(); ++i) {
        text += char(le16(b, at + 1 + 2 * i));
    }
    return text;
}

// The responder's MTP interface, claimed, with its three endpoints. Members
// are destroyed in reverse: endpoints first, then the interface, then the
// device, as the host requires.
struct PeerLink {
    std::unique_ptr<usb::Device> device;
    std::unique_ptr<usb::Interface> interface;
    std::unique_ptr<usb::Endpoint> bulk_in;
    std::unique_ptr<usb::Endpoint> bulk_out;
    std::unique_ptr<usb::Endpoint> events;
    uint32_t next_tid = 1;
};

struct Reply {
    uint16_t code = 0;
    std::vector<uint8_t> data;
    std::vector<uint32_t> params;
};

std::optional<usb::DeviceInfo> find_responder(const std::vector<usb::DeviceInfo>& devices) {
    for (const usb::DeviceInfo& d : devices) {
        if (d.serial == kSerial) return d;
    }
    return std::nullopt;
}

void open_link(PeerLink& link) {
    auto devices = usb::libusb_host().enumerate();
    ASSERT_TRUE(devices) << devices.error().alt();
    auto info = find_responder(*devices);
    ASSERT_TRUE(info);
    auto device = usb::libusb_host().open(*info);
    ASSERT_TRUE(device) << device.error().alt();
    link.device = std::move(*device);
    auto interface = link.device->claim(0);
    ASSERT_TRUE(interface) << interface.error().alt();
    link.interface = std::move(*interface);
    for (const usb::EndpointDescriptor& e : link.interface->endpoints()) {
        auto endpoint = link.interface->open_endpoint(e.address);
        ASSERT_TRUE(endpoint) << endpoint.error().alt();
        if (e.type == usb::TransferType::Interrupt) {
            link.events = std::move(*endpoint);
        } else if (e.direction == usb::Direction::In) {
            link.bulk_in = std::move(*endpoint);
        } else {
            link.bulk_out = std::move(*endpoint);
        }
    }
    ASSERT_TRUE(link.bulk_in && link.bulk_out && link.events);
}

void send_out(usb::Endpoint& out, std::vector<uint8_t> bytes) {
    size_t length = bytes.size();
    out.submit(std::move(bytes), length);
    auto done = out.wait(kIoTimeout);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->ok()) << usb::transfer_status_name(done->status);
}

uint32_t send_command(PeerLink& link, uint16_t code, const std::vector<uint32_t>& params) {
    uint32_t tid = link.next_tid++;
    auto bytes = container(uint32_t(kHeader + 4 * params.size()), kTypeCommand, code, tid);
    for (uint32_t p : params) put32(bytes, p);
    send_out(*link.bulk_out, std::move(bytes));
    return tid;
}

std::vector<uint8_t> read_in(PeerLink& link) {
    usb::Completion c = link.bulk_in->transfer({}, kReadSize, kIoTimeout);
    EXPECT_TRUE(c.ok()) << usb::transfer_status_name(c.status);
    c.buffer.resize(c.ok() ? c.actual : 0);
    return std::move(c.buffer);
}

Reply read_response(PeerLink& link, std::vector<uint8_t> first) {
    // A data phase that ended on a packet boundary is followed by a
    // zero-length packet.
    while (first.empty()) {
        first = read_in(link);
        if (testing::Test::HasFailure()) return {};
    }
    Reply reply;
    EXPECT_GE(first.size(), kHeader);
    EXPECT_EQ(le16(first, 4), kTypeResponse);
    if (first.size() < kHeader) return reply;
    reply.code = le16(first, 6);
    for (size_t at = kHeader; at + 4 <= first.size(); at += 4)
        reply.params.push_back(le32(first, at));
    return reply;
}

Reply transact(PeerLink& link, uint16_t code, const std::vector<uint32_t>& params) {
    send_command(link, code, params);
    std::vector<uint8_t> first = read_in(link);
    if (first.size() < kHeader || le16(first, 4) != kTypeData) {
        return read_response(link, std::move(first));
    }
    size_t expected = le32(first, 0) - kHeader;
    std::vector<uint8_t> data(first.begin() + kHeader, first.end());
    while (data.size() < expected && !testing::Test::HasFailure()) {
        std::vector<uint8_t> more = read_in(link);
        if (more.empty()) break;
        data.insert(data.end(), more.begin(), more.end());
    }
    EXPECT_EQ(data.size(), expected);
    Reply reply = read_response(link, {});
    reply.data = std::move(data);
    return reply;
}

std::vector<uint32_t> uint32_array(const std::vector<uint8_t>& data) {
    std::vector<uint32_t> values;
    if (data.size() < 4) return values;
    for (size_t i = 0; i < le32(data, 0) && 4 + 4 * i + 4 <= data.size(); ++i) {
        values.push_back(le32(data, 4 + 4 * i));
    }
    return values;
}

// Opens the session and gives the first storage.
uint32_t open_session(PeerLink& link) {
    Reply open = transact(link, kOpOpenSession, {1});
    EXPECT_EQ(open.code, kResponseOk);
    Reply storages = transact(link, kOpGetStorageIDs, {});
    EXPECT_EQ(storages.code, kResponseOk);
    auto ids = uint32_array(storages.data);
    EXPECT_FALSE(ids.empty());
    return ids.empty() ? 0 : ids[0];
}

// The handle of the object named `name` in the storage's root folder.
std::optional<uint32_t> find_object(PeerLink& link, uint32_t storage, const std::string& name) {
    Reply handles = transact(link, kOpGetObjectHandles, {storage, 0, kRootParent});
    EXPECT_EQ(handles.code, kResponseOk);
    for (uint32_t handle : uint32_array(handles.data)) {
        Reply info = transact(link, kOpGetObjectInfo, {handle});
        if (info.code == kResponseOk && ptp_string(info.data, kObjectInfoNameOffset) == name) {
            return handle;
        }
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

bool same_file(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb || fs::file_size(a) != fs::file_size(b)) return false;
    std::vector<char> ba(kChunk), bb(kChunk);
    while (fa && fb) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())))
            return false;
    }
    return true;
}

double megabytes_per_second(size_t bytes, std::chrono::steady_clock::duration took) {
    double seconds = std::chrono::duration<double>(took).count();
    return seconds > 0 ? double(bytes) / 1e6 / seconds : 0;
}

std::string env_or_empty(const char* name) {
    return Environment::process().get(name).value_or("");
}

// ---------------------------------------------------------------------------
// Client cases: run only in the child, against the responder.

void finds_the_responder_with_its_serial_and_mtp_interface() {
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

void claims_exclusively_until_released() {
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

void lists_the_endpoints_of_the_claimed_interface() {
    PeerLink link;
    ASSERT_NO_FATAL_FAILURE(open_link(link));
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
    auto endpoints = link.interface->endpoints();
    ASSERT_EQ(endpoints.size(), std::size(expected));
    for (size_t i = 0; i < endpoints.size(); ++i) {
        EXPECT_EQ(endpoints[i].address, expected[i].address) << i;
        EXPECT_EQ(endpoints[i].type, expected[i].type) << i;
        EXPECT_EQ(endpoints[i].direction, expected[i].direction) << i;
        EXPECT_EQ(endpoints[i].max_packet_size, expected[i].max_packet) << i;
    }
    EXPECT_EQ(link.events->max_packet_size(), 28);
    EXPECT_FALSE(link.interface->open_endpoint(0x83)) << "not an endpoint of the interface";
}

void keeps_queued_transfers_in_order_across_timeouts_and_cancels() {
    PeerLink link;
    ASSERT_NO_FATAL_FAILURE(open_link(link));

    // Nothing arrives on the interrupt endpoint without a change: the wait
    // times out and leaves the transfer queued, and a cancel still gives
    // exactly one completion per transfer.
    link.events->submit({}, 84);
    link.events->submit({}, 84);
    EXPECT_FALSE(link.events->wait(milliseconds(50)));
    EXPECT_EQ(link.events->pending(), 2u);
    link.events->cancel_all();
    for (int i = 0; i < 2; ++i) {
        auto c = link.events->wait(kIoTimeout);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->status, usb::TransferStatus::Cancelled);
        EXPECT_EQ(c->buffer.size(), 84u) << "the buffer comes back for reuse";
    }
    EXPECT_EQ(link.events->pending(), 0u);
    EXPECT_FALSE(link.events->wait(milliseconds(10)));

    // A transfer that cannot be submitted (here: longer than its buffer)
    // comes back failed, in its place in the queue.
    link.bulk_out->submit(std::vector<uint8_t>(4), kHeader);
    auto open = container(kHeader + 4, kTypeCommand, kOpOpenSession, link.next_tid++);
    put32(open, 1);
    link.bulk_out->submit(std::move(open), kHeader + 4);
    auto refused = link.bulk_out->wait(kIoTimeout);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, usb::TransferStatus::Error);
    auto sent = link.bulk_out->wait(kIoTimeout);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->ok());

    // A blocking read is served after the queued one: the queued transfer
    // takes the OpenSession response, the blocking one the next reply.
    link.bulk_in->submit({}, kReadSize);
    send_command(link, kOpGetStorageIDs, {});
    usb::Completion blocking = link.bulk_in->transfer({}, kReadSize, kIoTimeout);
    ASSERT_TRUE(blocking.ok()) << usb::transfer_status_name(blocking.status);
    auto queued = link.bulk_in->wait(kIoTimeout);
    ASSERT_TRUE(queued && queued->ok());
    ASSERT_GE(queued->actual, kHeader);
    EXPECT_EQ(le16(queued->buffer, 4), kTypeResponse);
    EXPECT_EQ(le16(queued->buffer, 6), kResponseOk);
    ASSERT_GE(blocking.actual, kHeader);
    EXPECT_EQ(le16(blocking.buffer, 4), kTypeData);
    EXPECT_EQ(le16(blocking.buffer, 6), kOpGetStorageIDs);

    // A blocking read with nothing to read times out.
    read_response(link, {});  // the GetStorageIDs response
    usb::Completion idle = link.bulk_in->transfer({}, kReadSize, milliseconds(100));
    EXPECT_EQ(idle.status, usb::TransferStatus::TimedOut);

    // Endpoints destroyed with transfers still queued take them back first.
    link.bulk_in->submit({}, kReadSize);
    link.events->submit({}, 84);
    link.bulk_in.reset();
    link.events.reset();
}

void opens_a_session_and_lists_the_folder() {
    PeerLink link;
    ASSERT_NO_FATAL_FAILURE(open_link(link));
    uint32_t storage = open_session(link);
    ASSERT_NE(storage, 0u);
    Reply handles = transact(link, kOpGetObjectHandles, {storage, 0, kRootParent});
    EXPECT_EQ(handles.code, kResponseOk);
    std::set<std::string> names;
    for (uint32_t handle : uint32_array(handles.data)) {
        Reply info = transact(link, kOpGetObjectInfo, {handle});
        EXPECT_EQ(info.code, kResponseOk);
        names.insert(ptp_string(info.data, kObjectInfoNameOffset));
    }
    EXPECT_TRUE(names.count(kBigName) && names.count("sub"));
}

void streams_a_50mb_object_byte_identical() {
    fs::path source = fs::path(env_or_empty(kFolderVar)) / kBigName;
    PeerLink link;
    ASSERT_NO_FATAL_FAILURE(open_link(link));
    uint32_t storage = open_session(link);
    auto handle = find_object(link, storage, kBigName);
    ASSERT_TRUE(handle);

    std::ifstream expected(source, std::ios::binary);
    std::vector<char> want(kChunk);
    size_t received = 0;
    size_t fewest_in_flight = kInFlight;
    auto start = std::chrono::steady_clock::now();
    send_command(link, kOpGetObject, {*handle});
    for (size_t i = 0; i < kInFlight; ++i) link.bulk_in->submit({}, kChunk);
    std::optional<size_t> remaining;
    std::vector<uint8_t> response;
    while (!remaining || *remaining > 0) {
        fewest_in_flight = std::min(fewest_in_flight, link.bulk_in->pending());
        auto c = link.bulk_in->wait(kIoTimeout);
        ASSERT_TRUE(c && c->ok());
        std::span<const uint8_t> bytes(c->buffer.data(), c->actual);
        if (!remaining) {
            ASSERT_GE(bytes.size(), kHeader);
            ASSERT_EQ(le16(bytes, 4), kTypeData);
            remaining = le32(bytes, 0) - kHeader;
            ASSERT_EQ(*remaining, kBigSize);
            bytes = bytes.subspan(kHeader);
        }
        size_t take = std::min(bytes.size(), *remaining);
        expected.read(want.data(), std::streamsize(take));
        ASSERT_EQ(std::memcmp(want.data(), bytes.data(), take), 0) << "at offset " << received;
        received += take;
        *remaining -= take;
        if (take < bytes.size()) response.assign(bytes.begin() + take, bytes.end());
        if (*remaining > 0) link.bulk_in->submit(std::move(c->buffer), kChunk);
    }
    // The response may be waiting in one of the transfers still queued.
    while (response.empty()) {
        auto c = link.bulk_in->wait(kIoTimeout);
        ASSERT_TRUE(c && c->ok());
        response.assign(c->buffer.begin(), c->buffer.begin() + c->actual);
    }
    auto took = std::chrono::steady_clock::now() - start;
    link.bulk_in->cancel_all();
    while (link.bulk_in->pending() > 0) ASSERT_TRUE(link.bulk_in->wait(kIoTimeout));
    EXPECT_EQ(read_response(link, response).code, kResponseOk);
    EXPECT_EQ(received, kBigSize);
    EXPECT_GE(fewest_in_flight, kInFlight - 1) << "the queue ran dry during the download";
    std::printf("GetObject of %zu bytes: %.1f MB/s\n", kBigSize,
                megabytes_per_second(kBigSize, took));
}

void uploads_a_50mb_file_byte_identical() {
    fs::path source = env_or_empty(kUploadVar);
    fs::path landed = fs::path(env_or_empty(kFolderVar)) / kUploadName;
    uint64_t size = fs::file_size(source);
    PeerLink link;
    ASSERT_NO_FATAL_FAILURE(open_link(link));
    uint32_t storage = open_session(link);

    auto start = std::chrono::steady_clock::now();
    uint32_t tid = send_command(link, kOpSendObjectInfo, {storage, kRootParent});
    std::vector<uint8_t> info;
    put32(info, storage);
    put16(info, kFormatUndefined);
    put16(info, 0);  // protection
    put32(info, uint32_t(size));
    put16(info, 0);                              // thumb format
    for (int i = 0; i < 6; ++i) put32(info, 0);  // thumb size, image geometry
    put32(info, kRootParent);                    // parent
    put16(info, 0);                              // association type
    put32(info, 0);                              // association description
    put32(info, 0);                              // sequence number
    put_ptp_string(info, kUploadName);
    for (int i = 0; i < 3; ++i) put_ptp_string(info, "");  // dates, keywords
    auto data = container(uint32_t(kHeader + info.size()), kTypeData, kOpSendObjectInfo, tid);
    data.insert(data.end(), info.begin(), info.end());
    send_out(*link.bulk_out, std::move(data));
    Reply accepted = read_response(link, {});
    ASSERT_EQ(accepted.code, kResponseOk);

    tid = send_command(link, kOpSendObject, {});
    std::ifstream in(source, std::ios::binary);
    // Completed buffers come back for the next pieces: a fresh 1 MiB buffer
    // per piece would be zero-filled for nothing.
    std::vector<std::vector<uint8_t>> spares;
    auto settle_oldest = [&] {
        auto c = link.bulk_out->wait(kIoTimeout);
        ASSERT_TRUE(c && c->ok());
        spares.push_back(std::move(c->buffer));
    };
    auto header = container(uint32_t(kHeader + size), kTypeData, kOpSendObject, tid);
    for (uint64_t queued = 0; queued < size;) {
        while (link.bulk_out->pending() >= kMaxUploadPending) {
            ASSERT_NO_FATAL_FAILURE(settle_oldest());
        }
        std::vector<uint8_t> buffer;
        if (spares.empty()) {
            buffer.resize(kChunk);
        } else {
            buffer = std::move(spares.back());
            spares.pop_back();
        }
        size_t used = queued == 0 ? header.size() : 0;
        std::copy(header.begin(), header.begin() + used, buffer.begin());
        size_t n = size_t(std::min<uint64_t>(kChunk - used, size - queued));
        in.read(reinterpret_cast<char*>(buffer.data() + used), std::streamsize(n));
        ASSERT_EQ(size_t(in.gcount()), n);
        queued += n;
        link.bulk_out->submit(std::move(buffer), used + n);
    }
    if ((kHeader + size) % link.bulk_out->max_packet_size() == 0) link.bulk_out->submit({}, 0);
    while (link.bulk_out->pending() > 0) ASSERT_NO_FATAL_FAILURE(settle_oldest());
    EXPECT_EQ(read_response(link, {}).code, kResponseOk);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(same_file(source, landed)) << landed;
    std::printf("SendObject of %llu bytes: %.1f MB/s\n", (unsigned long long)size,
                megabytes_per_second(size, took));
}

void reports_object_added_when_a_file_appears() {
    fs::path folder = env_or_empty(kFolderVar);
    PeerLink link;
    ASSERT_NO_FATAL_FAILURE(open_link(link));
    uint32_t storage = open_session(link);
    // The responder watches only folders it has listed in this session.
    find_object(link, storage, kBigName);

    std::ofstream(folder / "appeared.txt") << "new";
    // A transfer of three 28-byte packets, as the change listener reads them.
    const size_t event_size = 3 * link.events->max_packet_size();
    bool added = false;
    for (int tries = 0; tries < 8 && !added; ++tries) {
        link.events->submit({}, event_size);
        auto c = link.events->wait(kIoTimeout);
        ASSERT_TRUE(c) << "no event within " << kIoTimeout.count() << " ms";
        ASSERT_TRUE(c->ok()) << usb::transfer_status_name(c->status);
        ASSERT_GE(c->actual, kHeader);
        added = le16(c->buffer, 4) == kTypeEvent && le16(c->buffer, 6) == kEventObjectAdded;
    }
    EXPECT_TRUE(added);
}

struct ClientCase {
    const char* name;
    void (*body)();
};
const ClientCase kClientCases[] = {
    {"FindsTheResponderWithItsSerialAndMtpInterface",
     finds_the_responder_with_its_serial_and_mtp_interface},
    {"ClaimsExclusivelyUntilReleased", claims_exclusively_until_released},
    {"ListsTheEndpointsOfTheClaimedInterface", lists_the_endpoints_of_the_claimed_interface},
    {"KeepsQueuedTransfersInOrderAcrossTimeoutsAndCancels",
     keeps_queued_transfers_in_order_across_timeouts_and_cancels},
    {"OpensASessionAndListsTheFolder", opens_a_session_and_lists_the_folder},
    {"StreamsA50MBObjectByteIdentical", streams_a_50mb_object_byte_identical},
    {"UploadsA50MBFileByteIdentical", uploads_a_50mb_file_byte_identical},
    {"ReportsObjectAddedWhenAFileAppears", reports_object_added_when_a_file_appears},
};

class ClientTest : public testing::Test {
  public:
    explicit ClientTest(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

  private:
    void (*body_)();
};

void register_client_cases() {
    for (const ClientCase& c : kClientCases) {
        testing::RegisterTest(kClientSuite, c.name, nullptr, nullptr, __FILE__, __LINE__,
                              [body = c.body]() -> testing::Test* { return new ClientTest(body); });
    }
}

// ---------------------------------------------------------------------------
// The parent: harness, folder, responder, child.

fs::path peer_dir() {
    return fs::path(KORVEL_SOURCE_DIR) / ".." / "shared" / "peers" / "mtp";
}

// The harness is rebuilt only when its sources are newer than what was built.
bool harness_is_current(const fs::path& lib) {
    const fs::path built[] = {lib / "libusb-1.0.so.0", lib / "ffs_preload.so"};
    std::error_code ec;
    for (const fs::path& b : built) {
        if (!fs::exists(b, ec)) return false;
    }
    for (const auto& entry : fs::directory_iterator(peer_dir() / "src", ec)) {
        for (const fs::path& b : built) {
            if (fs::last_write_time(entry.path(), ec) > fs::last_write_time(b, ec)) return false;
        }
    }
    return true;
}

class Responder {
  public:
    Responder(fs::path lib, fs::path state) : lib_(std::move(lib)), state_(std::move(state)) {}
    ~Responder() {
        if (started_) stop();
    }

    testing::AssertionResult start(const fs::path& folder) {
        auto run = ProcessRunner::system().run((peer_dir() / "run.sh").string(),
                                               {folder.string(), state_.string()}, options());
        started_ = true;
        if (!run) return testing::AssertionFailure() << run.error().alt();
        if (!run->success()) return testing::AssertionFailure() << run->out << run->err;
        return testing::AssertionSuccess();
    }

    fs::path socket() const { return state_ / "mtp.sock"; }

  private:
    void stop() {
        auto run = ProcessRunner::system().run((peer_dir() / "run.sh").string(),
                                               {"stop", state_.string()}, options());
        if (!run || !run->success()) ADD_FAILURE() << "could not stop the responder";
    }
    ProcessOptions options() const {
        ProcessOptions o;
        o.env = {{"MTP_PEER_LIB", lib_.string()}};
        return o;
    }

    fs::path lib_;
    fs::path state_;
    bool started_ = false;
};

struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "korvel-usb-peer.XXXXXX").string();
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    fs::path path;
};

TEST(UsbPeer, LibusbHostWorksAgainstARealMtpResponder) {
    if (!fs::exists(peer_dir() / "run.sh")) GTEST_SKIP() << "no MTP peer at " << peer_dir();
    fs::path lib = fs::path(KORVEL_BINARY_DIR) / "mtp-peer";
    if (!harness_is_current(lib)) {
        ProcessOptions build;
        build.env = {{"MTP_PEER_LIB", lib.string()}};
        auto built = ProcessRunner::system().run((peer_dir() / "build.sh").string(), {}, build);
        ASSERT_TRUE(built) << built.error().alt();
        ASSERT_TRUE(built->success()) << built->out << built->err;
    }

    TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    fs::path folder = temp.path / "folder";
    fs::create_directories(folder / "sub");
    write_pattern(folder / kBigName, kBigSize, 0x6b6f7276656c);
    fs::path upload = temp.path / kUploadName;
    write_pattern(upload, kBigSize, 0x75706c6f6164);

    Responder responder(lib, temp.path / "state");
    ASSERT_TRUE(responder.start(folder));

    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ProcessOptions child;
    child.inherit_output = true;
    std::string library_path = lib.string();
    if (auto inherited = Environment::process().get("LD_LIBRARY_PATH")) {
        library_path += ":" + *inherited;
    }
    child.env = {{"LD_LIBRARY_PATH", library_path},
                 {"MTP_PEER_SOCK", responder.socket().string()},
                 {kFolderVar, folder.string()},
                 {kUploadVar, upload.string()}};
    std::fflush(stdout);
    // `timeout` bounds a hung child, so the responder is still stopped.
    auto ran = ProcessRunner::system().run(
        "timeout",
        {"--kill-after=10", "300", self, std::string("--gtest_filter=") + kClientSuite + ".*"},
        child);
    ASSERT_TRUE(ran) << ran.error().alt();
    EXPECT_TRUE(ran->success()) << "the client cases failed (status " << ran->status << ", signal "
                                << ran->signal << "); see their output above";
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (Environment::process().has(kFolderVar)) register_client_cases();
    return RUN_ALL_TESTS();
}
