// The streamed download: a data phase received through several queued
// transfers and handed on to the sink, mostly behind the link (see
// write_behind.hpp), with the transfers' buffers kept from one piece to the
// next.
#include <algorithm>

#include "mtp/codes.hpp"
#include "mtp/usb_link.hpp"
#include "mtp/wire.hpp"
#include "mtp/write_behind.hpp"

namespace korvel_core::mtp {

using namespace link_timing;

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

// What the container a completion begins turned out to be.
enum class Opened : uint8_t {
    Response,  // the current transaction's response
    Skipped,   // nothing of ours: an empty read, or a late response dropped
    Data,      // a data phase, ours or a late one
};

// The response container's bytes once the download is over; none while it
// goes on.
using Reply = std::optional<std::vector<uint8_t>>;

}  // namespace

class UsbLink::StreamIn {
  public:
    StreamIn(UsbLink& link, const ByteSink& sink, WriteBehind* carry, size_t chunk,
             size_t in_flight)
        : link_(link),
          sink_(sink),
          carry_(carry),
          chunk_(chunk),
          in_flight_(in_flight),
          packet_(std::max<size_t>(link.bulk_in_->max_packet_size(), 1)) {}

    // Queues the transfers and reads the data phase and the response after
    // it: gives the response container's bytes.
    Result<std::vector<uint8_t>> run();
    // Takes the queue down and waits for the writes this link must finish
    // (not the caller's carry's): whether they all went through.
    Status end();
    // The bytes of the data phase handed to the sink.
    uint64_t delivered() const { return delivered_; }

  private:
    // Reads the header of the container that `bytes` begins.
    Result<Opened> open_container(std::span<const uint8_t> bytes);
    // Takes the data of the phase in progress that a completion of `full`
    // bytes carries: `bytes` of `buffer`, after any header. Gives the
    // response once the phase is over and the response read, none while
    // the phase goes on.
    Result<Reply> take_data(std::vector<uint8_t> buffer, std::span<const uint8_t> bytes,
                            size_t full);
    std::vector<uint8_t> next_buffer();
    Status deliver(std::vector<uint8_t> buffer, size_t offset, size_t length, bool last);
    // Where this download writes behind the link: the caller's carry, else
    // the link's own writer (none before the first download that needs it).
    WriteBehind* writes() const { return carry_ ? carry_ : link_.writer_.get(); }
    void reclaim_written();

    UsbLink& link_;
    const ByteSink& sink_;
    WriteBehind* const carry_;
    const size_t chunk_;
    const size_t in_flight_;  // transfers the download keeps queued
    const size_t packet_;
    uint64_t delivered_ = 0;

    InPhase phase_ = InPhase::Header;
    int skips_ = 0;
    bool length_known_ = false;  // the data container's length field was not UNKNOWN_LENGTH
    uint64_t remaining_ = 0;
    uint64_t received_ = 0;  // bytes of the data phase being read
};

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

    StreamIn download(*this, sink, carry, chunk, in_flight);
    Result<std::vector<uint8_t>> response = download.run();
    // A failed write ended the download before anything the link saw after
    // it.
    Status written = download.end();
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
    return RawResponse{code, std::move(*response), download.delivered()};
}

Result<std::vector<uint8_t>> UsbLink::StreamIn::run() {
    if (!carry_ && link_.writer_) link_.writer_->begin(sink_);
    for (size_t i = 0; i < in_flight_; ++i) link_.bulk_in_->submit(link_.spare_in(chunk_), chunk_);
    for (;;) {
        std::optional<usb::Completion> done = link_.bulk_in_->wait(STREAM_TIMEOUT);
        if (!done) return link_.in_operation("timeout reading from device");
        if (!done->ok())
            return link_.in_operation(strf("bulk IN failed: %s", link_.status_name(*done)));
        std::vector<uint8_t> buffer = std::move(done->buffer);
        const size_t full = done->actual;
        std::span<const uint8_t> bytes(buffer.data(), full);
        if (phase_ == InPhase::Header) {
            Opened opened = KTRY(open_container(bytes));
            if (opened == Opened::Response) return std::vector<uint8_t>(bytes.begin(), bytes.end());
            if (opened == Opened::Skipped) {
                link_.bulk_in_->submit(std::move(buffer), chunk_);
                continue;
            }
            bytes = bytes.subspan(CONTAINER_HEADER);
        }
        Reply response = KTRY(take_data(std::move(buffer), bytes, full));
        if (response) return std::move(*response);
    }
}

Result<Opened> UsbLink::StreamIn::open_container(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return Opened::Skipped;
    if (bytes.size() < CONTAINER_HEADER) return Error("short MTP data header");
    uint32_t tid = container_tid(bytes);
    bool late = tid != link_.current_tid_ && link_.is_abandoned(tid) && skips_ < MAX_STALE_SKIPS;
    if (container_type(bytes) == container::Response) {
        if (!late) return Opened::Response;
        ++skips_;
        link_.forget_abandoned(tid);
        debug_log(strf("dropped a late response of transaction %u", tid), *link_.env_);
        return Opened::Skipped;
    }
    phase_ = late && container_type(bytes) == container::Data ? InPhase::StaleData : InPhase::Data;
    received_ = 0;
    uint32_t length = get_le32(bytes, 0);
    length_known_ = length != UNKNOWN_LENGTH;
    remaining_ = length_known_ && length > CONTAINER_HEADER ? length - CONTAINER_HEADER : 0;
    return Opened::Data;
}

Result<Reply> UsbLink::StreamIn::take_data(std::vector<uint8_t> buffer,
                                           std::span<const uint8_t> bytes, size_t full) {
    const bool stale = phase_ == InPhase::StaleData;
    // A write that failed behind the link ends the download; the failure
    // itself is what `stream_in` tells.
    if (writes() && writes()->failed()) return Error("a write of the download failed");
    size_t take = length_known_ ? static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size()))
                                : bytes.size();
    const size_t offset = static_cast<size_t>(bytes.data() - buffer.data());
    if (length_known_) remaining_ -= take;
    received_ += take;
    // A transfer that did not fill its buffer ended at a short or zero-length
    // packet, and the data phase with it, whatever the length field says: a
    // late phase that announced more than it sent must not swallow the
    // containers behind it. Only a header that came in a packet of its own,
    // as some phones send it, leaves its data to come.
    bool header_alone = full == CONTAINER_HEADER && take == 0 && length_known_ && remaining_ > 0;
    bool short_packet = !header_alone && (full < chunk_ || full % packet_ != 0);
    bool ended = (length_known_ && remaining_ == 0) || short_packet;
    if (!ended) {
        // Near the end of a data phase of known length, the transfers
        // already queued hold the rest and the response: one more would
        // only be cancelled, and cancelling costs time between pieces.
        bool replace = stale || !length_known_ ||
                       link_.bulk_in_->pending() < transfers_for(remaining_, chunk_);
        if (stale) {
            if (replace) link_.bulk_in_->submit(std::move(buffer), chunk_);
            return Reply();
        }
        // The finished transfer is replaced before its bytes are written, so
        // the queue stays full while they are.
        if (replace) link_.bulk_in_->submit(next_buffer(), chunk_);
        KTRY(deliver(std::move(buffer), offset, take, false));
        return Reply();
    }
    if (!stale && length_known_ && remaining_ > 0)
        return errorf("MTP data phase ended early (%llu of %llu bytes)",
                      (unsigned long long)received_, (unsigned long long)(received_ + remaining_));
    std::span<const uint8_t> rest = bytes.subspan(take);
    if (stale) {
        // What follows a late data phase in the same completion can only be
        // that transaction's response.
        ++skips_;
        debug_log("dropped the late data phase of an earlier transaction", *link_.env_);
        phase_ = InPhase::Header;
        link_.bulk_in_->submit(std::move(buffer), chunk_);
        return Reply();
    }
    std::vector<uint8_t> response;
    if (rest.size() >= CONTAINER_HEADER) response.assign(rest.begin(), rest.end());
    KTRY(deliver(std::move(buffer), offset, take, true));
    if (!response.empty()) return Reply(std::move(response));
    return Reply(KTRY(link_.read_queued_response()));
}

Status UsbLink::StreamIn::end() {
    // The last writes go on while the queue is taken down.
    link_.bulk_in_->cancel_all();
    while (link_.bulk_in_->pending() > 0) {
        std::optional<usb::Completion> done = link_.bulk_in_->wait(STREAM_TIMEOUT);
        if (!done) break;
        link_.keep_in(std::move(done->buffer));
    }
    // The caller's carry tells its failure itself, when it finishes.
    if (carry_) {
        reclaim_written();
        if (carry_->failed()) return Error("a write of the download failed");
        return {};
    }
    if (!link_.writer_) return {};
    Status written = link_.writer_->finish();
    reclaim_written();
    return written;
}

// A buffer for the transfer that replaces a finished one: one the writes are
// done with, else a kept or a new one. When the local writes fall behind by
// a whole queue, waits for one of them rather than take more memory.
std::vector<uint8_t> UsbLink::StreamIn::next_buffer() {
    if (WriteBehind* w = writes()) {
        reclaim_written();
        if (link_.in_spares_.empty() && w->backlog() >= in_flight_) {
            if (std::optional<std::vector<uint8_t>> b = w->reclaim(true))
                link_.keep_in(std::move(*b));
        }
    }
    return link_.spare_in(chunk_);
}

// Takes back the buffers whose bytes are written, without waiting.
void UsbLink::StreamIn::reclaim_written() {
    WriteBehind* w = writes();
    if (!w) return;
    while (std::optional<std::vector<uint8_t>> b = w->reclaim(false)) link_.keep_in(std::move(*b));
}

// Hands `length` bytes of `buffer` from `offset` on to the sink: behind the
// link while more of the data phase is to come, in line for the last piece
// when nothing is queued before it (a small download never starts the
// thread).
Status UsbLink::StreamIn::deliver(std::vector<uint8_t> buffer, size_t offset, size_t length,
                                  bool last) {
    if (length == 0) {
        link_.keep_in(std::move(buffer));
        return {};
    }
    delivered_ += length;
    // The carry may still hold earlier pieces: everything goes behind them.
    if (carry_) return carry_->write(std::move(buffer), offset, length);
    std::unique_ptr<WriteBehind>& writer = link_.writer_;
    if (!last && !writer) {
        writer = WriteBehind::start();
        if (writer) writer->begin(sink_);
    }
    if (writer && (!last || writer->backlog() > 0))
        return writer->write(std::move(buffer), offset, length);
    Status written = sink_(std::span<const uint8_t>(buffer.data() + offset, length));
    link_.keep_in(std::move(buffer));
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
