// The streamed download: a data phase received through several queued
// transfers and handed on to the sink, mostly behind the link (see
// write_behind.hpp), with the transfers' buffers kept from one piece to the
// next.
#include <algorithm>

#include "mtp/codes.hpp"
#include "mtp/transport.hpp"
#include "mtp/wire.hpp"
#include "mtp/write_behind.hpp"

namespace korvel_core::mtp {

using namespace link_timing;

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
    if (response->size() < MIN_RESPONSE) {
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

// Where a queued download stands among the containers that arrive.
enum class InPhase : uint8_t {
    Header,     // the next completion begins a container
    Data,       // inside the current transaction's data phase
    StaleData,  // inside the late data phase of a transaction given up on
};

}  // namespace

// The data phase of a queued download and the response after it: gives the
// response container's bytes.
Result<std::vector<uint8_t>> UsbLink::stream_data_phase(const ByteSink& sink, size_t chunk) {
    const size_t packet = std::max<size_t>(bulk_in_->max_packet_size(), 1);
    InPhase phase = InPhase::Header;
    int skips = 0;
    bool length_known = false;  // the data container's length field was not UNKNOWN_LENGTH
    uint64_t remaining = 0;
    uint64_t received = 0;  // bytes of the data phase being read
    for (;;) {
        std::optional<usb::Completion> done = bulk_in_->wait(STREAM_TIMEOUT);
        if (!done) return in_operation("timeout reading from device");
        if (!done->ok()) return in_operation(strf("bulk IN failed: %s", status_name(*done)));
        std::vector<uint8_t> buffer = std::move(done->buffer);
        const size_t full = done->actual;
        std::span<const uint8_t> bytes(buffer.data(), full);

        if (phase == InPhase::Header) {
            if (bytes.empty()) {
                bulk_in_->submit(std::move(buffer), chunk);
                continue;
            }
            if (bytes.size() < CONTAINER_HEADER) return Error("short MTP data header");
            uint32_t tid = container_tid(bytes);
            bool late = tid != current_tid_ && is_abandoned(tid) && skips < MAX_STALE_SKIPS;
            if (container_type(bytes) == container::Response) {
                if (!late) return std::vector<uint8_t>(bytes.begin(), bytes.end());
                ++skips;
                forget_abandoned(tid);
                debug_log(strf("dropped a late response of transaction %u", tid), *env_);
                bulk_in_->submit(std::move(buffer), chunk);
                continue;
            }
            phase = late && container_type(bytes) == container::Data ? InPhase::StaleData
                                                                     : InPhase::Data;
            received = 0;
            uint32_t length = get_le32(bytes, 0);
            length_known = length != UNKNOWN_LENGTH;
            remaining = length_known && length > CONTAINER_HEADER ? length - CONTAINER_HEADER : 0;
            bytes = bytes.subspan(CONTAINER_HEADER);
        }

        const bool stale = phase == InPhase::StaleData;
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
            phase = InPhase::Header;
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
        if (!done) return in_operation("timeout reading the MTP response");
        if (!done->ok()) return in_operation(strf("bulk IN failed: %s", status_name(*done)));
        // The response usually lands in one of the download's own
        // transfers; its buffer serves the next piece.
        std::vector<uint8_t> bytes = received(*done);
        recycle_in(std::move(done->buffer));
        if (bytes.empty()) continue;
        return bytes;
    }
}

}  // namespace korvel_core::mtp
