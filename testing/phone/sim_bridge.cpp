/*
 * Plays the daemon side of the bridge on the simulated bus. The static callbacks recover the
 * SimBridge from their context, take its mutex, record the call and forward to open or exchange.
 * open builds one Held per serial, with device, interface, both bulk endpoints and a session, and
 * keeps it until destruction. exchange reuses that Held and renumbers each command from its
 * counter, so an exchange needs an earlier successful open of the same serial.
 */
#include "testing/phone/sim_bridge.hpp"

#include <algorithm>

#include "lib/fd_io.hpp"
#include "testing/phone/ptp_wire.hpp"

namespace korvel_testing {

using korvel_core::Error;
using korvel_core::Result;
using korvel_core::Status;
using korvel_core::strf;
using std::chrono::milliseconds;

namespace {

// One bulk IN transfer: large enough that a download piece takes few of
// them, a multiple of every packet size.
constexpr size_t READ_SIZE = 1 << 20;
// Outgoing containers are submitted in pieces of this many bytes.
constexpr size_t WRITE_PIECE = 1 << 20;
// The bytes of a container header: length, kind, code and transaction id.
constexpr size_t HEADER = 12;

void put_tid(std::vector<uint8_t>& container, uint32_t tid) {
    // Writes the id little-endian into bytes 8 to 11, so the container must have its 12-byte
    // header.
    for (int i = 0; i < 4; ++i) container[8 + i] = static_cast<uint8_t>(tid >> (8 * i));
}

Status send(usb::Endpoint& out, std::vector<uint8_t> bytes, milliseconds timeout) {
    size_t length = bytes.size();
    // The wait covers only this one transfer. No completion within the time-out is reported as an
    // error.
    out.submit(std::move(bytes), length);
    std::optional<usb::Completion> done = out.wait(timeout);
    if (!done) return Error("the phone took no data");
    if (!done->ok()) return Error(usb::transfer_status_name(done->status));
    return {};
}

Result<std::vector<uint8_t>> receive(usb::Endpoint& in, milliseconds timeout) {
    in.submit(std::vector<uint8_t>(READ_SIZE), READ_SIZE);
    std::optional<usb::Completion> done = in.wait(timeout);
    if (!done) return Error("the phone did not answer");
    if (!done->ok()) return Error(usb::transfer_status_name(done->status));
    // The buffer is trimmed to what arrived, which can be nothing when the phone sends a
    // zero-length packet.
    done->buffer.resize(done->actual);
    return std::move(done->buffer);
}

Result<std::vector<uint8_t>> file_bytes(const char* path) {
    auto text = korvel_core::read_whole_file(path);
    if (!text.ok()) return Error(strf("cannot open %s", path));
    return std::vector<uint8_t>(text->begin(), text->end());
}

}  // namespace

SimBridge::~SimBridge() {
    std::lock_guard lock(mutex_);
    // Destroys the held devices, interfaces and endpoints while the bus still exists.
    held_.clear();
}

korvel_core::mtp::icc::IccBridge SimBridge::table() {
    return {&SimBridge::open_call, &SimBridge::exchange_call, this};
}

void SimBridge::set_refuse_open(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_open_ = refuse;
}

std::vector<SimBridge::OpenCall> SimBridge::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

std::vector<SimBridge::ExchangeCall> SimBridge::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

std::vector<std::string> SimBridge::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

bool SimBridge::holds(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    return held_.count(serial) > 0;
}

int32_t SimBridge::open_call(void* context, const char* name, uint32_t timeout_ms) {
    auto* self = static_cast<SimBridge*>(context);
    std::lock_guard lock(self->mutex_);
    // The call is recorded before the attempt, so refused and failed opens are counted too. The
    // lock stays held through open, which takes none itself.
    self->opens_.push_back({name, timeout_ms});
    return self->open(name, milliseconds(timeout_ms)) ? 1 : 0;
}

bool SimBridge::open(const std::string& name, milliseconds timeout) {
    if (refuse_open_) return false;
    // The daemon keeps the phone between our sessions.
    if (held_.count(name)) return true;

    // Only the first device with the matching serial is tried. If it has no class-6 interface, the
    // search ends in failure rather than moving on.
    auto devices = bus_.enumerate();
    if (!devices.ok()) return false;
    for (const usb::DeviceInfo& info : *devices) {
        if (info.serial != name) continue;
        auto mtp = std::find_if(info.interfaces.begin(), info.interfaces.end(),
                                [](const usb::InterfaceInfo& i) { return i.interface_class == 6; });
        if (mtp == info.interfaces.end()) return false;

        // Everything is built into this Held and stored only once the session is open. Any failed
        // step discards it, and a later open starts over.
        auto held = std::make_unique<Held>();
        auto device = bus_.open(info);
        if (!device.ok()) return false;
        held->device = std::move(*device);
        auto interface = held->device->claim(mtp->number);
        if (!interface.ok()) return false;
        held->interface = std::move(*interface);
        // Each bulk endpoint goes to the slot for its direction, and a later one of the same
        // direction replaces an earlier one.
        for (const usb::EndpointDescriptor& ep : held->interface->endpoints()) {
            if (ep.type != usb::TransferType::Bulk) continue;
            auto opened = held->interface->open_endpoint(ep.address);
            if (!opened.ok()) return false;
            (ep.direction == usb::Direction::In ? held->bulk_in : held->bulk_out) =
                std::move(*opened);
        }
        if (!held->bulk_in || !held->bulk_out) return false;

        // Opens session 1. The id 0 here is replaced from the Held's counter, so the session takes
        // id 1 and the driver's first transaction takes id 2.
        auto opened =
            exchange(*held, ptp::container(ptp::KIND_COMMAND, ptp::OP_OPEN_SESSION, 0, {1}),
                     nullptr, 0, nullptr, nullptr, timeout);
        if (!opened.ok() || opened->size() < 8) return false;
        if ((*opened)[6] != (ptp::RC_OK & 0xFF) || (*opened)[7] != (ptp::RC_OK >> 8)) return false;
        held_[name] = std::move(held);
        return true;
    }
    return false;
}

int32_t SimBridge::exchange_call(void* context, const char* name, const uint8_t* command,
                                 size_t command_length, const uint8_t* data, size_t data_length,
                                 const char* data_path, void* sink, uint8_t* response,
                                 size_t response_size, size_t* response_length,
                                 uint32_t timeout_ms) {
    auto* self = static_cast<SimBridge*>(context);
    std::lock_guard lock(self->mutex_);
    // The call is recorded whatever the outcome, and its status is filled in once the exchange is
    // done.
    ExchangeCall call{
        name,      {command, command + command_length}, data != nullptr, data_length, std::nullopt,
        timeout_ms};
    if (data_path) call.data_path = data_path;

    std::optional<ptp::Header> header = ptp::parse_header(call.command);
    // A short command fails parsing first, so the length arithmetic never sees fewer than 12
    // bytes. Breaches are only logged, and the exchange still proceeds if a header was parsed.
    if (!header || header->kind != ptp::KIND_COMMAND || header->length != command_length ||
        (command_length - HEADER) % 4 != 0)
        self->violations_.push_back(strf("malformed command of %zu bytes", command_length));
    else if (header->tid != 0)
        self->violations_.push_back(strf("transaction id %u instead of 0", header->tid));
    if (data && data_path)
        self->violations_.push_back("outgoing data both in memory and in a file");
    if (!sink) self->violations_.push_back("no sink");
    if (response_size != 64)
        self->violations_.push_back(strf("response buffer of %zu", response_size));
    if (!response_length || *response_length != 0)
        self->violations_.push_back("no response length, or not 0 on entry");

    auto it = self->held_.find(name);
    Result<std::vector<uint8_t>> reply = Error("the daemon does not hold the phone");
    if (it != self->held_.end() && header) {
        reply = self->exchange(*it->second, call.command, data, data_length, data_path, sink,
                               milliseconds(timeout_ms));
    }
    call.status = reply.ok() ? 0 : 1;
    self->exchanges_.push_back(std::move(call));
    if (!reply.ok() || !response_length) return 1;
    // The copy is cut to the buffer size but the full reply length is reported, so an oversized
    // response shows. On failure, response_length is left as it was.
    std::copy_n(reply->begin(), std::min(reply->size(), response_size), response);
    *response_length = reply->size();
    return 0;
}

Result<std::vector<uint8_t>> SimBridge::exchange(Held& phone, std::span<const uint8_t> command,
                                                 const uint8_t* data, size_t data_length,
                                                 const char* data_path, void* sink,
                                                 milliseconds timeout) {
    // The daemon numbers the transactions: ours and anyone else's it serves.
    std::vector<uint8_t> numbered(command.begin(), command.end());
    // Every exchange on this phone, the session open included, draws from this one counter.
    const uint32_t tid = phone.next_tid++;
    put_tid(numbered, tid);
    // The operation code in bytes 6 and 7 labels the data container that follows.
    const uint16_t code = static_cast<uint16_t>(numbered[6] | (numbered[7] << 8));
    KTRY(send(*phone.bulk_out, std::move(numbered), timeout));

    if (data || data_path) {
        std::vector<uint8_t> body;
        if (data_path)
            body = KTRY(file_bytes(data_path));
        else
            body.assign(data, data + data_length);
        const uint64_t total = HEADER + body.size();
        std::vector<uint8_t> out = ptp::data_header(
            total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total), code, tid);
        out.insert(out.end(), body.begin(), body.end());
        body = {};
        for (size_t at = 0; at < out.size(); at += WRITE_PIECE) {
            size_t n = std::min(WRITE_PIECE, out.size() - at);
            KTRY(send(*phone.bulk_out, {out.begin() + at, out.begin() + at + n}, timeout));
        }
        // A transfer ending on a packet boundary is closed by a zero-length packet. With 512-byte
        // packets, a 500-byte body makes 512 bytes, so one empty send follows.
        if (out.size() % phone.bulk_out->max_packet_size() == 0)
            KTRY(send(*phone.bulk_out, {}, timeout));
    }

    bool sink_failed = false;
    // Stops passing data after the first refusal, but the data phase is still read to its end.
    auto deliver = [&](std::span<const uint8_t> bytes) {
        if (!sink || sink_failed || bytes.empty()) return;
        sink_failed = korvel_icc_sink_write(sink, bytes.data(), bytes.size()) != 0;
    };

    std::vector<uint8_t> first = KTRY(receive(*phone.bulk_in, timeout));
    if (first.empty()) first = KTRY(receive(*phone.bulk_in, timeout));
    std::optional<ptp::Header> header = ptp::parse_header(first);
    // Anything but a data container is the response itself.
    if (!header || header->kind != ptp::KIND_DATA) return first;

    // A data phase: its payload goes to the driver as it arrives.
    const size_t packet = phone.bulk_in->max_packet_size();
    const bool known = header->length != 0xFFFFFFFFu;
    uint64_t remaining = known && header->length > HEADER ? header->length - HEADER : 0;
    std::span<const uint8_t> chunk = std::span<const uint8_t>(first).subspan(HEADER);
    std::vector<uint8_t> leftover;
    std::vector<uint8_t> more;
    // With an unknown length, the phase ends at the first short or empty read.
    bool ended = known ? false : (first.size() % packet != 0);
    for (;;) {
        size_t take =
            known ? static_cast<size_t>(std::min<uint64_t>(remaining, chunk.size())) : chunk.size();
        deliver(chunk.first(take));
        if (known) {
            remaining -= take;
            ended = remaining == 0;
        }
        if (ended) {
            leftover.assign(chunk.begin() + static_cast<long>(take), chunk.end());
            break;
        }
        more = KTRY(receive(*phone.bulk_in, timeout));
        if (known && more.empty()) return Error("the data phase ended early");
        ended = !known && (more.empty() || more.size() % packet != 0);
        chunk = more;
    }
    std::vector<uint8_t> response = leftover;
    // Fewer than 12 leftover bytes are not a response, so a fresh read replaces them.
    if (response.size() < HEADER) response = KTRY(receive(*phone.bulk_in, timeout));
    if (response.empty()) response = KTRY(receive(*phone.bulk_in, timeout));
    // Checked after the response is read, so the transaction is drained before the error is
    // returned.
    if (sink_failed) return Error("the driver's sink refused the data");
    return response;
}

}  // namespace korvel_testing
