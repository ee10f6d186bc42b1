#include "mtp/usb_link.hpp"

#include <algorithm>

#include "mtp/codes.hpp"
#include "mtp/wire.hpp"
#include "mtp/write_behind.hpp"

namespace korvel_core::mtp {

using std::chrono::milliseconds;
using namespace link_timing;

namespace {

// Enough to cover the transactions a phone could still answer after we gave
// up on them (at most one per failed operation before the link is dropped).
constexpr size_t MAX_ABANDONED = 16;

}  // namespace

std::vector<uint8_t> UsbLink::received(const usb::Completion& c) {
    return std::vector<uint8_t>(c.buffer.begin(), c.buffer.begin() + c.actual);
}

UsbLink::UsbLink(std::unique_ptr<usb::Device> device, std::unique_ptr<usb::Interface> interface,
                 std::unique_ptr<usb::Endpoint> bulk_in, std::unique_ptr<usb::Endpoint> bulk_out,
                 uint32_t next_tid, const Environment& env)
    : bulk_in_(std::move(bulk_in)),
      bulk_out_(std::move(bulk_out)),
      interface_(std::move(interface)),
      device_(std::move(device)),
      next_tid_(next_tid),
      env_(&env) {}

UsbLink::~UsbLink() {
    // The CloseSession takes the current id without raising it and its
    // response is never read: the phone may be gone, and the link with it.
    if (bulk_out_) {
        bulk_out_->submit(command_container(op::CloseSession, next_tid_, {}), CONTAINER_HEADER);
        (void)bulk_out_->wait(CLOSE_TIMEOUT);
    }
    // Endpoints go before the listener (which owns the interrupt endpoint),
    // the listener before the interface it reads, the interface before the
    // device: each one's transfers must end before what they run on closes.
    writer_.reset();
    bulk_in_.reset();
    bulk_out_.reset();
    listener_.reset();
    interface_.reset();
    device_.reset();
}

const char* UsbLink::status_name(const usb::Completion& c) {
    if (c.status == usb::TransferStatus::NoDevice) device_gone_ = true;
    return usb::transfer_status_name(c.status);
}

void UsbLink::set_listener(std::optional<EventListener> listener) {
    listener_ = std::nullopt;
    if (listener) listener_.emplace(std::move(*listener));
}

void UsbLink::abandon(uint32_t tid) {
    if (is_abandoned(tid)) return;
    if (abandoned_.size() == MAX_ABANDONED) abandoned_.pop_front();
    abandoned_.push_back(tid);
}

bool UsbLink::is_abandoned(uint32_t tid) const {
    return std::find(abandoned_.begin(), abandoned_.end(), tid) != abandoned_.end();
}

void UsbLink::forget_abandoned(uint32_t tid) {
    auto it = std::find(abandoned_.begin(), abandoned_.end(), tid);
    if (it != abandoned_.end()) abandoned_.erase(it);
}

Error UsbLink::in_operation(const std::string& what) const {
    return Error(operation_text(current_op_) + ": " + what);
}

Result<uint32_t> UsbLink::send_command(uint16_t code, const std::vector<uint32_t>& params) {
    uint32_t tid = next_tid_++;
    current_tid_ = tid;
    current_op_ = code;
    std::vector<uint8_t> bytes = command_container(code, tid, params);
    size_t length = bytes.size();
    bulk_out_->submit(std::move(bytes), length);
    std::optional<usb::Completion> done = bulk_out_->wait(COMMAND_TIMEOUT);
    if (!done) {
        // The container may still reach the phone, which then answers late.
        abandon(tid);
        return errorf("timeout sending op 0x%04x", code);
    }
    if (!done->ok()) {
        abandon(tid);
        return in_operation(strf("bulk OUT failed: %s", status_name(*done)));
    }
    ++commands_sent_;
    return tid;
}

Result<std::vector<uint8_t>> UsbLink::read_raw() {
    return read_raw_timeout(READ_TIMEOUT);
}

Result<std::vector<uint8_t>> UsbLink::read_raw_timeout(milliseconds timeout) {
    bulk_in_->submit(read_buffer(), READ_BUFFER);
    std::optional<usb::Completion> done = bulk_in_->wait(timeout);
    if (!done) return in_operation("timeout reading from device");
    std::vector<uint8_t> bytes = received(*done);
    recycle_in(std::move(done->buffer));
    if (!done->ok()) return in_operation(strf("bulk IN failed: %s", status_name(*done)));
    return bytes;
}

std::vector<uint8_t> UsbLink::read_buffer() {
    if (read_buffer_.size() >= READ_BUFFER) return std::move(read_buffer_);
    return std::vector<uint8_t>(READ_BUFFER);
}

void UsbLink::recycle_in(std::vector<uint8_t> buffer) {
    if (buffer.size() >= READ_BUFFER && read_buffer_.size() < READ_BUFFER) {
        read_buffer_ = std::move(buffer);
    } else if (buffer.size() > READ_BUFFER) {
        keep_in(std::move(buffer));
    }
}

Result<std::vector<uint8_t>> UsbLink::read_nonempty(milliseconds timeout) {
    std::vector<uint8_t> first = KTRY(read_raw_timeout(timeout));
    if (!first.empty()) return first;
    return read_raw_timeout(timeout);
}

// The first container of the current transaction's reply. Containers of
// transactions given up on earlier (their transfer was left queued, or the
// phone answered after our time-out) are read to their end and dropped, so
// a late reply is never taken for the current one.
Result<std::vector<uint8_t>> UsbLink::read_reply(milliseconds timeout) {
    for (int skips = 0;; ++skips) {
        std::vector<uint8_t> bytes = KTRY(read_nonempty(timeout));
        if (bytes.size() < CONTAINER_HEADER || skips == MAX_STALE_SKIPS) return bytes;
        uint32_t tid = container_tid(bytes);
        uint16_t type = container_type(bytes);
        if (tid == current_tid_ || !is_abandoned(tid)) return bytes;
        if (type == container::Response) {
            debug_log(strf("dropped a late response %s of transaction %u",
                           response_text(container_code(bytes)).c_str(), tid),
                      *env_);
            forget_abandoned(tid);
        } else if (type == container::Data) {
            std::vector<uint8_t> dropped = KTRY(read_data_phase(std::move(bytes), true));
            debug_log(strf("dropped %zu late data bytes of transaction %u", dropped.size(), tid),
                      *env_);
        } else {
            return bytes;
        }
    }
}

Result<std::vector<uint8_t>> UsbLink::read_data_phase(std::vector<uint8_t> first, bool stale) {
    const uint32_t length = get_le32(first, 0);
    const size_t packet = std::max<size_t>(bulk_in_->max_packet_size(), 1);
    // A completion that did not fill its buffer ended at a short or
    // zero-length packet, and with it the data phase, whatever the length
    // field says: what follows is another container.
    auto ends_phase = [&](size_t size) { return size < READ_BUFFER || size % packet != 0; };
    // Some phones send the header in a packet of its own, ahead of the data.
    bool header_alone = first.size() == CONTAINER_HEADER && length != UNKNOWN_LENGTH;
    bool short_seen = !header_alone && ends_phase(first.size());
    // A phone could claim up to 4 GiB, or send full packets forever under
    // the unknown length.
    const uint16_t code = container_code(first);
    const size_t cap = metadata_cap_;
    auto too_large = [code, cap] {
        return errorf("MTP data phase of %s is larger than %zu bytes", operation_text(code).c_str(),
                      cap);
    };
    // The phone's length field never sizes an allocation: the data grows as
    // it arrives.
    std::vector<uint8_t> data(first.begin() + CONTAINER_HEADER, first.end());
    first = {};
    if (length == UNKNOWN_LENGTH) {
        while (!short_seen) {
            if (data.size() > cap) return too_large();
            std::vector<uint8_t> more = KTRY(read_raw());
            data.insert(data.end(), more.begin(), more.end());
            short_seen = ends_phase(more.size());
        }
        if (data.size() > cap) return too_large();
        return data;
    }
    const size_t expected = length < CONTAINER_HEADER ? 0 : length - CONTAINER_HEADER;
    if (expected > cap) return too_large();
    while (data.size() < expected && !short_seen) {
        std::vector<uint8_t> more = KTRY(read_raw());
        data.insert(data.end(), more.begin(), more.end());
        short_seen = ends_phase(more.size());
    }
    if (data.size() < expected) {
        // A late phase is thrown away anyway; only its end matters.
        if (stale) return data;
        return errorf("MTP data phase ended early (%zu of %zu bytes)", data.size(), expected);
    }
    data.resize(expected);
    return data;
}

Result<RawResponse> UsbLink::read_response_container() {
    std::vector<uint8_t> bytes = KTRY(read_reply(RESPONSE_TIMEOUT));
    if (bytes.size() < MIN_RESPONSE) return Error("short MTP response");
    uint16_t code = container_code(bytes);
    return RawResponse{code, std::move(bytes)};
}

Result<RawResponse> UsbLink::read_response() {
    Result<RawResponse> response = read_response_container();
    if (!response) abandon(current_tid_);
    return response;
}

Result<ResponseParams> UsbLink::read_response_params() {
    RawResponse raw = KTRY(read_response());
    ResponseParams out{raw.code, {}};
    // Whole groups of 4 only; the container's length field is not trusted.
    for (size_t at = CONTAINER_HEADER; at + 4 <= raw.container.size(); at += 4) {
        out.params.push_back(get_le32(raw.container, at));
    }
    return out;
}

Result<Transaction> UsbLink::transact(uint16_t code, const std::vector<uint32_t>& params,
                                      bool expect_data) {
    return transact_with_timeout(code, params, expect_data, READ_TIMEOUT);
}

Result<Transaction> UsbLink::transact_with_timeout(uint16_t code,
                                                   const std::vector<uint32_t>& params,
                                                   bool expect_data, milliseconds timeout) {
    uint32_t tid = KTRY(send_command(code, params));
    Result<Transaction> reply = read_transaction_reply(code, expect_data, timeout);
    if (!reply) abandon(tid);
    return reply;
}

Result<Transaction> UsbLink::read_transaction_reply(uint16_t code, bool expect_data,
                                                    milliseconds timeout) {
    if (!expect_data) {
        RawResponse response = KTRY(read_response_container());
        return Transaction{response.code, {}};
    }
    std::vector<uint8_t> first = KTRY(read_reply(timeout));
    if (first.size() < CONTAINER_HEADER) return errorf("short MTP container for op 0x%04x", code);
    if (container_type(first) == container::Response) {
        return Transaction{container_code(first), {}};
    }
    std::vector<uint8_t> data = KTRY(read_data_phase(std::move(first), false));
    RawResponse response = KTRY(read_response_container());
    return Transaction{response.code, std::move(data)};
}

Status UsbLink::open_session() {
    const char* unresponsive = "MTP is unresponsive — unplug/replug the phone, or use ADB";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Result<Transaction> opened = transact(op::OpenSession, {1}, false);
        if (!opened) {
            if (attempt == 2) return std::move(opened).error().with_context(unresponsive);
            // A phone stuck in an earlier exchange may still hold bytes for
            // us; clear them before asking again.
            drain_in();
            continue;
        }
        if (opened->code == rc::OK) return {};
        if (opened->code != rc::SessionAlreadyOpen) {
            return errorf("OpenSession → 0x%04x", opened->code);
        }
        // The phone kept a session of an earlier link of ours (or of another
        // program): close it and open ours.
        (void)transact(op::CloseSession, {}, false);
        Result<Transaction> reopened = transact(op::OpenSession, {1}, false);
        if (reopened && reopened->code == rc::OK) return {};
    }
    return Error(unresponsive);
}

void UsbLink::drain_in() {
    // A read left queued by an earlier time-out would take the stale bytes
    // ahead of the blocking reads below: cancel it and take its completion.
    usb::cancel_and_collect(*bulk_in_, DRAIN_TIMEOUT);
    for (int i = 0; i < DRAIN_READS; ++i) {
        usb::Completion done =
            bulk_in_->transfer(std::vector<uint8_t>(READ_BUFFER), READ_BUFFER, DRAIN_TIMEOUT);
        if (!done.ok()) break;
    }
}

}  // namespace korvel_core::mtp
