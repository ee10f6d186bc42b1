#include "mtp/transport.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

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
// A phone that keeps sending containers of given-up transactions is not
// answering the current one; stop skipping after this many.
constexpr int MAX_STALE_SKIPS = 16;

// The bytes a completion carries, copied out so its buffer can be used again:
// a reply is a few dozen bytes, the buffer 64 KiB or more.
std::vector<uint8_t> received(const usb::Completion& c) {
    return std::vector<uint8_t>(c.buffer.begin(), c.buffer.begin() + c.actual);
}

uint16_t container_type(std::span<const uint8_t> b) {
    return get_le16(b, 4);
}
uint16_t container_code(std::span<const uint8_t> b) {
    return get_le16(b, 6);
}
uint32_t container_tid(std::span<const uint8_t> b) {
    return get_le32(b, 8);
}

}  // namespace

ByteSource bytes_source(std::span<const uint8_t> bytes) {
    return ByteSource{bytes.size(), [bytes, at = size_t{0}](std::span<uint8_t> out) mutable {
                          std::memcpy(out.data(), bytes.data() + at, out.size());
                          at += out.size();
                          return Status();
                      }};
}

std::vector<uint8_t> command_container(uint16_t code, uint32_t tid,
                                       const std::vector<uint32_t>& params) {
    std::vector<uint8_t> out(CONTAINER_HEADER);
    put_container_header(out.data(), static_cast<uint32_t>(CONTAINER_HEADER + 4 * params.size()),
                         container::Command, code, tid);
    for (uint32_t p : params) append_le32(out, p);
    return out;
}

size_t tuning(std::string_view name, size_t fallback, const Environment& env) {
    std::optional<std::string> value = env.get("KORVEL_MTP_" + std::string(name));
    if (!value) return fallback;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fallback;
    size_t n = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return fallback;
        size_t d = static_cast<size_t>(ch - '0');
        if (n > (std::numeric_limits<size_t>::max() - d) / 10) return fallback;
        n = n * 10 + d;
    }
    return n;
}

void debug_log(const std::string& message, const Environment& env) {
    if (!env.has("KORVEL_MTP_DEBUG")) return;
    // One write per line, so lines of the listener thread and of the caller
    // never interleave.
    std::string line = "[mtp] " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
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

Result<uint32_t> UsbLink::send_command(uint16_t code, const std::vector<uint32_t>& params) {
    uint32_t tid = next_tid_++;
    current_tid_ = tid;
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
        return errorf("bulk OUT failed: %s", status_name(*done));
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
    if (!done) return Error("timeout reading from device");
    std::vector<uint8_t> bytes = received(*done);
    recycle_in(std::move(done->buffer));
    if (!done->ok()) return errorf("bulk IN failed: %s", status_name(*done));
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
    bool header_alone = first.size() == CONTAINER_HEADER && length != 0xFFFFFFFF;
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
    if (length == 0xFFFFFFFF) {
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
    if (bytes.size() < 8) return Error("short MTP response");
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

Result<RawResponse> UsbLink::stream_in(const ByteSink& sink, WriteBehind* carry) {
    // 0 would queue nothing (or zero-length reads) and stall the download:
    // it counts as unset. The product stays below the usbfs limit.
    size_t chunk_kb = tuning("CHUNK_KB", DEFAULT_CHUNK_KB, *env_);
    if (chunk_kb == 0) chunk_kb = DEFAULT_CHUNK_KB;
    chunk_kb = std::min(chunk_kb, MAX_STREAM_BYTES / 1024);
    const size_t chunk = chunk_kb * 1024;
    size_t in_flight = tuning("IN_FLIGHT", DEFAULT_IN_FLIGHT, *env_);
    if (in_flight == 0) in_flight = DEFAULT_IN_FLIGHT;
    in_flight = std::min(in_flight, MAX_STREAM_BYTES / chunk);

    stream_in_flight_ = in_flight;
    carry_ = carry;
    delivered_ = 0;
    if (!carry_ && writer_) writer_->begin(sink);
    for (size_t i = 0; i < in_flight; ++i) bulk_in_->submit(spare_in(chunk), chunk);
    Result<std::vector<uint8_t>> response = stream_data_phase(sink, chunk);
    // The last writes go on while the queue is taken down.
    bulk_in_->cancel_all();
    while (bulk_in_->pending() > 0) {
        std::optional<usb::Completion> done = bulk_in_->wait(STREAM_TIMEOUT);
        if (!done) break;
        keep_in(std::move(done->buffer));
    }
    // A failed write ended the download before anything the link saw after
    // it. The caller's carry tells its failure itself, when it finishes.
    Status written;
    if (carry_) {
        reclaim_written();
        if (carry_->failed()) written = Error("a write of the download failed");
        carry_ = nullptr;
    } else {
        written = finish_writes();
    }
    if (!written) {
        abandon(current_tid_);
        return std::move(written).error();
    }
    if (!response) {
        abandon(current_tid_);
        return std::move(response).error();
    }
    if (response->size() < 8) {
        abandon(current_tid_);
        return Error("short MTP response");
    }
    uint16_t code = container_code(*response);
    return RawResponse{code, std::move(*response), delivered_};
}

namespace {

// Transfers that `remaining` bytes of a data phase and the response after it
// take: the data ends with a short packet, so the response has its own.
size_t transfers_for(uint64_t remaining, size_t chunk) {
    return static_cast<size_t>((remaining + chunk - 1) / chunk) + 1;
}

}  // namespace

// The data phase of a queued download and the response after it: gives the
// response container's bytes.
Result<std::vector<uint8_t>> UsbLink::stream_data_phase(const ByteSink& sink, size_t chunk) {
    const size_t packet = std::max<size_t>(bulk_in_->max_packet_size(), 1);
    bool header_seen = false;
    bool stale = false;  // the data phase being read belongs to a given-up transaction
    int skips = 0;
    bool length_known = false;  // the data container's length field was not 0xFFFFFFFF
    uint64_t remaining = 0;
    uint64_t received = 0;  // bytes of the data phase being read
    for (;;) {
        std::optional<usb::Completion> done = bulk_in_->wait(STREAM_TIMEOUT);
        if (!done) return Error("timeout reading from device");
        if (!done->ok()) return errorf("bulk IN failed: %s", status_name(*done));
        std::vector<uint8_t> buffer = std::move(done->buffer);
        const size_t full = done->actual;
        std::span<const uint8_t> bytes(buffer.data(), full);

        if (!header_seen) {
            if (bytes.empty()) {
                bulk_in_->submit(std::move(buffer), chunk);
                continue;
            }
            if (bytes.size() < CONTAINER_HEADER) return Error("short MTP data header");
            uint32_t tid = container_tid(bytes);
            stale = tid != current_tid_ && is_abandoned(tid) && skips < MAX_STALE_SKIPS;
            if (container_type(bytes) == container::Response) {
                if (!stale) return std::vector<uint8_t>(bytes.begin(), bytes.end());
                ++skips;
                forget_abandoned(tid);
                debug_log(strf("dropped a late response of transaction %u", tid), *env_);
                bulk_in_->submit(std::move(buffer), chunk);
                continue;
            }
            if (stale && container_type(bytes) != container::Data) stale = false;
            header_seen = true;
            received = 0;
            uint32_t length = get_le32(bytes, 0);
            length_known = length != 0xFFFFFFFF;
            remaining = length_known && length > CONTAINER_HEADER ? length - CONTAINER_HEADER : 0;
            bytes = bytes.subspan(CONTAINER_HEADER);
        }

        // A write that failed behind the link ends the download; the
        // failure itself is what `stream_in` tells.
        if (writes() && writes()->failed()) return Error("a write of the download failed");
        size_t take = length_known
                          ? static_cast<size_t>(std::min<uint64_t>(remaining, bytes.size()))
                          : bytes.size();
        const size_t offset = static_cast<size_t>(bytes.data() - buffer.data());
        if (length_known) remaining -= take;
        received += take;
        // A transfer that did not fill its buffer ended at a short or
        // zero-length packet, and the data phase with it, whatever the length
        // field says: a late phase that announced more than it sent must not
        // swallow the containers behind it. Only a header that came in a
        // packet of its own, as some phones send it, leaves its data to come.
        bool header_alone = full == CONTAINER_HEADER && take == 0 && length_known && remaining > 0;
        bool short_packet = !header_alone && (full < chunk || full % packet != 0);
        bool ended = (length_known && remaining == 0) || short_packet;
        if (!ended) {
            // Near the end of a data phase of known length, the transfers
            // already queued hold the rest and the response: one more would
            // only be cancelled, and cancelling costs time between pieces.
            bool replace =
                stale || !length_known || bulk_in_->pending() < transfers_for(remaining, chunk);
            if (stale) {
                if (replace) bulk_in_->submit(std::move(buffer), chunk);
                continue;
            }
            // The finished transfer is replaced before its bytes are
            // written, so the queue stays full while they are.
            if (replace) bulk_in_->submit(stream_buffer(chunk), chunk);
            KTRY(deliver(sink, std::move(buffer), offset, take, false));
            continue;
        }
        if (!stale && length_known && remaining > 0)
            return errorf("MTP data phase ended early (%llu of %llu bytes)",
                          (unsigned long long)received, (unsigned long long)(received + remaining));
        std::span<const uint8_t> rest = bytes.subspan(take);
        if (stale) {
            // What follows a late data phase in the same completion can only
            // be that transaction's response.
            ++skips;
            debug_log("dropped the late data phase of an earlier transaction", *env_);
            header_seen = false;
            stale = false;
            bulk_in_->submit(std::move(buffer), chunk);
            continue;
        }
        std::vector<uint8_t> response;
        if (rest.size() >= CONTAINER_HEADER) response.assign(rest.begin(), rest.end());
        KTRY(deliver(sink, std::move(buffer), offset, take, true));
        if (!response.empty()) return response;
        return read_queued_response();
    }
}

// A buffer for the transfer that replaces a finished one: one the writes are
// done with, else a kept or a new one. When the local writes fall behind by
// a whole queue, waits for one of them rather than take more memory.
std::vector<uint8_t> UsbLink::stream_buffer(size_t chunk) {
    if (WriteBehind* w = writes()) {
        reclaim_written();
        if (in_spares_.empty() && w->backlog() >= stream_in_flight_) {
            if (std::optional<std::vector<uint8_t>> b = w->reclaim(true)) keep_in(std::move(*b));
        }
    }
    return spare_in(chunk);
}

// Takes back the buffers whose bytes are written, without waiting.
void UsbLink::reclaim_written() {
    WriteBehind* w = writes();
    if (!w) return;
    while (std::optional<std::vector<uint8_t>> b = w->reclaim(false)) keep_in(std::move(*b));
}

// Hands `length` bytes of `buffer` from `offset` on to the sink: behind the
// link while more of the data phase is to come, in line for the last piece
// when nothing is queued before it (a small download never starts the
// thread).
Status UsbLink::deliver(const ByteSink& sink, std::vector<uint8_t> buffer, size_t offset,
                        size_t length, bool last) {
    if (length == 0) {
        keep_in(std::move(buffer));
        return {};
    }
    delivered_ += length;
    // The carry may still hold earlier pieces: everything goes behind them.
    if (carry_) return carry_->write(std::move(buffer), offset, length);
    if (!last && !writer_) {
        writer_ = WriteBehind::start();
        if (writer_) writer_->begin(sink);
    }
    if (writer_ && (!last || writer_->backlog() > 0))
        return writer_->write(std::move(buffer), offset, length);
    Status written = sink(std::span<const uint8_t>(buffer.data() + offset, length));
    keep_in(std::move(buffer));
    return written;
}

Status UsbLink::finish_writes() {
    if (!writer_) return {};
    Status written = writer_->finish();
    reclaim_written();
    return written;
}

std::vector<uint8_t> UsbLink::spare_in(size_t size) {
    while (!in_spares_.empty()) {
        std::vector<uint8_t> buffer = std::move(in_spares_.back());
        in_spares_.pop_back();
        if (buffer.size() >= size) return buffer;
    }
    return std::vector<uint8_t>(size);
}

void UsbLink::keep_in(std::vector<uint8_t> buffer) {
    size_t kept = buffer.size();
    for (const std::vector<uint8_t>& b : in_spares_) kept += b.size();
    if (kept <= MAX_STREAM_BYTES) in_spares_.push_back(std::move(buffer));
}

Result<std::vector<uint8_t>> UsbLink::read_queued_response() {
    for (;;) {
        if (bulk_in_->pending() == 0) bulk_in_->submit(read_buffer(), READ_BUFFER);
        std::optional<usb::Completion> done = bulk_in_->wait(RESPONSE_TIMEOUT);
        if (!done) return Error("timeout reading the MTP response");
        if (!done->ok()) return errorf("bulk IN failed: %s", status_name(*done));
        // The response usually lands in one of the download's own
        // transfers; its buffer serves the next piece.
        std::vector<uint8_t> bytes = received(*done);
        recycle_in(std::move(done->buffer));
        if (bytes.empty()) continue;
        return bytes;
    }
}

Result<ResponseParams> UsbLink::data_out(uint16_t code, const std::vector<uint32_t>& params,
                                         const ByteSource& source) {
    uint32_t tid = KTRY(send_command(code, params));
    Status queued = queue_upload(source, code, tid);
    // Whatever was queued is waited for even when queueing failed, so no
    // transfer outlives the operation; the queueing error is the one told.
    Status flushed = flush_out();
    if (!queued || !flushed) {
        abandon(tid);
        return queued ? std::move(flushed).error() : std::move(queued).error();
    }
    return read_response_params();
}

Status UsbLink::queue_upload(const ByteSource& source, uint16_t code, uint32_t tid) {
    const uint64_t size = source.size;
    const uint64_t total = size + CONTAINER_HEADER;
    const uint32_t length = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
    std::vector<uint8_t> buffer = spare_out(total);
    put_container_header(buffer.data(), length, container::Data, code, tid);
    size_t fill = CONTAINER_HEADER;
    uint64_t sent = 0;
    for (;;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(buffer.size() - fill, size - sent));
        if (piece > 0) KTRY(source.read(std::span<uint8_t>(buffer.data() + fill, piece)));
        fill += piece;
        sent += piece;
        KTRY(queue_out(std::move(buffer), fill));
        if (sent == size) break;
        buffer = spare_out(size - sent);
        fill = 0;
    }
    // A data phase that ends on a packet boundary needs a zero-length packet
    // to tell the phone it is over.
    const size_t packet = std::max<size_t>(bulk_out_->max_packet_size(), 1);
    if (total % packet == 0) KTRY(queue_out({}, 0));
    return {};
}

// A buffer for the next `wanted` bytes of an upload: a megabyte one kept
// from an earlier upload when there is one (filled by the source before it
// is sent, so never cleared), else a new one no larger than needed, so a
// dataset of a few hundred bytes does not cost a megabyte.
std::vector<uint8_t> UsbLink::spare_out(uint64_t wanted) {
    if (!out_spares_.empty()) {
        std::vector<uint8_t> buffer = std::move(out_spares_.back());
        out_spares_.pop_back();
        return buffer;
    }
    return std::vector<uint8_t>(static_cast<size_t>(std::min<uint64_t>(wanted, UPLOAD_BUFFER)));
}

void UsbLink::keep_out(std::vector<uint8_t> buffer) {
    if (buffer.size() == UPLOAD_BUFFER && out_spares_.size() <= UPLOAD_MAX_PENDING)
        out_spares_.push_back(std::move(buffer));
}

Status UsbLink::queue_out(std::vector<uint8_t> buffer, size_t length) {
    while (bulk_out_->pending() >= UPLOAD_MAX_PENDING) {
        std::optional<usb::Completion> done = bulk_out_->wait(UPLOAD_TIMEOUT);
        if (!done) return Error("timeout writing to device");
        if (!done->ok()) return errorf("bulk OUT failed: %s", status_name(*done));
        keep_out(std::move(done->buffer));
    }
    bulk_out_->submit(std::move(buffer), length);
    return {};
}

Status UsbLink::flush_out() {
    while (bulk_out_->pending() > 0) {
        std::optional<usb::Completion> done = bulk_out_->wait(UPLOAD_TIMEOUT);
        if (done && done->ok()) {
            keep_out(std::move(done->buffer));
            continue;
        }
        Error failure = done ? errorf("bulk OUT failed: %s", status_name(*done))
                             : Error("timeout writing to device");
        usb::cancel_and_collect(*bulk_out_, STREAM_TIMEOUT);
        return failure;
    }
    return {};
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
