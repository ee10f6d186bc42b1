// The streamed upload: a data phase read from a byte source into up to
// UPLOAD_MAX_PENDING queued transfers, whose buffers are kept for the next
// upload.
#include <algorithm>

#include "mtp/codes.hpp"
#include "mtp/usb_link.hpp"
#include "mtp/wire.hpp"

namespace korvel_core::mtp {

using namespace link_timing;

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
    const uint32_t length = total > UNKNOWN_LENGTH ? UNKNOWN_LENGTH : static_cast<uint32_t>(total);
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
        if (!done) return in_operation("timeout writing to device");
        if (!done->ok()) return in_operation(strf("bulk OUT failed: %s", status_name(*done)));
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
        Error failure = done ? in_operation(strf("bulk OUT failed: %s", status_name(*done)))
                             : in_operation("timeout writing to device");
        usb::cancel_and_collect(*bulk_out_, STREAM_TIMEOUT);
        return failure;
    }
    return {};
}

}  // namespace korvel_core::mtp
