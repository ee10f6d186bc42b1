// The PTP transport fed by a scripted phone on bulk IN. The first input byte
// picks the phone:
// - an honest one, whose replies the fuzzer shapes (length field exact or
//   unknown, zero-length packets, the reply cut short, a stall): a property
//   list and a download that end in OK must hold exactly the bytes sent;
// - a hostile one, whose bulk IN packets are the fuzzer's own bytes: the
//   transport must only fail cleanly, within its memory cap.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "lib/env.hpp"
#include "mtp/codes.hpp"
#include "mtp/usb_link.hpp"
#include "mtp/wire.hpp"

namespace {

using namespace korvel_core;
using namespace korvel_core::mtp;
using korvel_fuzz::FuzzInput;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPacket = 512;

struct Packet {
    Bytes bytes;
    bool stall = false;
};

// Bulk IN with the packet model of a real bus: a transfer completes when it
// is full or on a short packet; while the script cannot complete it, a wait
// times out and leaves it queued.
class ScriptedIn final : public usb::Endpoint {
  public:
    explicit ScriptedIn(std::deque<Packet> packets) : packets_(std::move(packets)) {
        descriptor_ = {0x81, usb::TransferType::Bulk, usb::Direction::In, kPacket};
    }
    const usb::EndpointDescriptor& descriptor() const override { return descriptor_; }
    void submit(Bytes buffer, size_t length) override {
        queued_.push_back({std::move(buffer), length, false});
    }
    std::optional<usb::Completion> wait(std::chrono::milliseconds) override {
        if (queued_.empty()) return std::nullopt;
        Queued& next = queued_.front();
        std::optional<usb::Completion> done =
            next.cancelled
                ? usb::Completion{std::move(next.buffer), 0, usb::TransferStatus::Cancelled}
                : fill(std::move(next.buffer), next.length);
        if (done) queued_.pop_front();
        return done;
    }
    size_t pending() const override { return queued_.size(); }
    void cancel_all() override {
        for (Queued& q : queued_) q.cancelled = true;
    }
    void interrupt_wait() override {}  // a bulk endpoint
    usb::Completion transfer(Bytes buffer, size_t length, std::chrono::milliseconds) override {
        if (auto done = fill(std::move(buffer), length)) return std::move(*done);
        return usb::Completion{{}, 0, usb::TransferStatus::TimedOut};
    }

  private:
    struct Queued {
        Bytes buffer;
        size_t length;
        bool cancelled;
    };

    std::optional<usb::Completion> fill(Bytes buffer, size_t length) {
        // Whether the packets there are complete the transfer.
        size_t have = 0, used = 0;
        bool complete = false;
        for (const Packet& p : packets_) {
            ++used;
            if (p.stall || p.bytes.size() > length - have) {
                complete = true;
                break;
            }
            have += p.bytes.size();
            if (p.bytes.size() < kPacket || have == length) {
                complete = true;
                break;
            }
        }
        if (!complete) return std::nullopt;
        buffer.resize(std::max(buffer.size(), length));
        usb::Completion done{std::move(buffer), 0, usb::TransferStatus::Completed};
        for (size_t i = 0; i < used; ++i) {
            Packet p = std::move(packets_.front());
            packets_.pop_front();
            if (p.stall) {
                done.status = usb::TransferStatus::Stall;
                break;
            }
            if (p.bytes.size() > length - done.actual) {
                done.status = usb::TransferStatus::Overflow;
                break;
            }
            std::copy(p.bytes.begin(), p.bytes.end(), done.buffer.begin() + done.actual);
            done.actual += p.bytes.size();
        }
        return done;
    }

    usb::EndpointDescriptor descriptor_;
    std::deque<Packet> packets_;
    std::deque<Queued> queued_;
};

// Bulk OUT that takes every transfer at once.
class AcceptingOut final : public usb::Endpoint {
  public:
    AcceptingOut() { descriptor_ = {0x01, usb::TransferType::Bulk, usb::Direction::Out, kPacket}; }
    const usb::EndpointDescriptor& descriptor() const override { return descriptor_; }
    void submit(Bytes buffer, size_t length) override {
        done_.push_back({std::move(buffer), length});
    }
    std::optional<usb::Completion> wait(std::chrono::milliseconds) override {
        if (done_.empty()) return std::nullopt;
        usb::Completion c = std::move(done_.front());
        done_.pop_front();
        return c;
    }
    size_t pending() const override { return done_.size(); }
    void cancel_all() override {}
    void interrupt_wait() override {}  // a bulk endpoint
    usb::Completion transfer(Bytes buffer, size_t length, std::chrono::milliseconds) override {
        return usb::Completion{std::move(buffer), length};
    }

  private:
    usb::EndpointDescriptor descriptor_;
    std::deque<usb::Completion> done_;
};

class NoInterface final : public usb::Interface {
  public:
    const usb::InterfaceInfo& info() const override { return info_; }
    std::vector<usb::EndpointDescriptor> endpoints() const override { return {}; }
    Result<std::unique_ptr<usb::Endpoint>> open_endpoint(uint8_t) override {
        return Error("no endpoints");
    }

  private:
    usb::InterfaceInfo info_;
};

class NoDevice final : public usb::Device {
  public:
    const usb::DeviceInfo& info() const override { return info_; }
    Result<std::unique_ptr<usb::Interface>> claim(uint8_t) override { return Error("no claim"); }

  private:
    usb::DeviceInfo info_;
};

Bytes container(uint32_t length, uint16_t type, uint16_t code, uint32_t tid) {
    Bytes out(CONTAINER_HEADER);
    put_container_header(out.data(), length, type, code, tid);
    return out;
}

// One device-side write, cut into packets; a zero-length packet after a
// write that ends on a packet boundary when asked.
void write(std::deque<Packet>& packets, const Bytes& bytes, bool zlp) {
    for (size_t at = 0; at < bytes.size(); at += kPacket)
        packets.push_back({Bytes(bytes.begin() + at,
                                 bytes.begin() + std::min<size_t>(at + kPacket, bytes.size()))});
    if (zlp && bytes.size() % kPacket == 0) packets.push_back({});
}

// The honest phone's reply to transaction `tid`: a data phase with `data`,
// then the OK response, shaped by the input.
void reply(std::deque<Packet>& packets, FuzzInput& in, uint16_t code, uint32_t tid,
           const Bytes& data) {
    bool unknown_length = in.flag();
    uint32_t length =
        unknown_length ? 0xFFFFFFFF : static_cast<uint32_t>(CONTAINER_HEADER + data.size());
    Bytes phase = container(length, container::Data, code, tid);
    phase.insert(phase.end(), data.begin(), data.end());
    Bytes response = container(CONTAINER_HEADER, container::Response, rc::OK, tid);
    // Without a length the phase ends only at a short or zero-length packet.
    bool zlp = unknown_length || in.flag();
    write(packets, phase, zlp);
    if (in.flag()) packets.push_back({});  // a zero-length packet before the response
    write(packets, response, false);
}

void run_honest(FuzzInput& in, MapEnvironment& env) {
    Bytes list = in.bytes(3000);
    Bytes file = in.bytes(6000);
    std::deque<Packet> packets;
    reply(packets, in, op::GetObjectPropList, 1, list);
    reply(packets, in, op::GetObject, 2, file);
    // The phone may stop answering, or stall, anywhere.
    if (in.flag()) packets.resize(in.below(packets.size() + 1));
    if (in.flag() && !packets.empty()) packets[in.below(packets.size())] = Packet{{}, true};

    UsbLink link(std::make_unique<NoDevice>(), std::make_unique<NoInterface>(),
                 std::make_unique<ScriptedIn>(std::move(packets)), std::make_unique<AcceptingOut>(),
                 1, env);
    Result<Transaction> listed = link.transact(op::GetObjectPropList, {0, 0, 0xDC07, 0, 1}, true);
    // Any other outcome fails the operation, and the driver drops the link
    // that is now out of step with the phone.
    if (!listed.ok() || listed->code != rc::OK) return;
    KORVEL_FUZZ_CHECK(listed->data == list);

    Result<uint32_t> sent = link.send_command(op::GetObject, {1});
    KORVEL_FUZZ_CHECK(sent.ok() && *sent == 2);
    Bytes received;
    Result<RawResponse> got = link.stream_in([&](std::span<const uint8_t> bytes) -> Status {
        received.insert(received.end(), bytes.begin(), bytes.end());
        return {};
    });
    if (got.ok() && got->code == rc::OK) KORVEL_FUZZ_CHECK(received == file);
}

void run_hostile(FuzzInput& in, MapEnvironment& env) {
    std::deque<Packet> packets;
    while (!in.empty() && packets.size() < 256) {
        uint8_t shape = in.byte();
        if (shape == 0xFF) {
            packets.push_back({{}, true});
            continue;
        }
        // Mostly full packets, so data phases run on.
        size_t size = shape < 0xC0 ? kPacket : in.below(kPacket + 1);
        Bytes bytes = in.bytes(size);
        packets.push_back({std::move(bytes)});
    }
    UsbLink link(std::make_unique<NoDevice>(), std::make_unique<NoInterface>(),
                 std::make_unique<ScriptedIn>(std::move(packets)), std::make_unique<AcceptingOut>(),
                 1, env);
    link.set_metadata_cap(1 << 16);
    (void)link.transact(op::GetObjectPropList, {0, 0, 0xDC07, 0, 1}, true);
    (void)link.transact(op::DeleteObject, {5}, false);
    if (link.send_command(op::GetObject, {1}).ok())
        (void)link.stream_in([](std::span<const uint8_t>) -> Status { return {}; });
    (void)link.read_response_params();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t mode = in.byte();
    // Small transfers keep a download to a few of them.
    MapEnvironment env({{"KORVEL_MTP_CHUNK_KB", std::to_string(1 + mode % 2)},
                        {"KORVEL_MTP_IN_FLIGHT", std::to_string(1 + (mode >> 1) % 4)}});
    if (mode & 0x80)
        run_hostile(in, env);
    else
        run_honest(in, env);
    return 0;
}
