/*
 * Adapts UsbLink to the session's Transport. transact passes the caller's timeout straight
 * through. data_in sends the command, streams the data phase into the sink, and reports the
 * response code with the count of bytes handed over. data_out gives the link either in-memory
 * bytes or a local file opened beforehand.
 */
#include "mtp/file_source.hpp"
#include "mtp/usb_link.hpp"

namespace korvel_core::mtp {

Result<Transaction> UsbTransport::transact(uint16_t op, const std::vector<uint32_t>& params,
                                           bool expect_data, std::chrono::milliseconds timeout) {
    return link_->transact_with_timeout(op, params, expect_data, timeout);
}

Result<DataIn> UsbTransport::data_in(uint16_t op, const std::vector<uint32_t>& params,
                                     const ByteSink& sink, WriteBehind* carry) {
    // stream_in reads the data phase of the command just sent, so the send must come first; a
    // failed send returns before anything is read.
    KTRY(link_->send_command(op, params));
    RawResponse r = KTRY(link_->stream_in(sink, carry));
    return DataIn{r.code, r.data_bytes};
}

Result<ResponseParams> UsbTransport::data_out(uint16_t op, const std::vector<uint32_t>& params,
                                              const Payload& payload) {
    if (const auto* bytes = std::get_if<Payload::Bytes>(&payload.source))
        return link_->data_out(op, params, bytes_source(bytes->data));
    // Opened before the command goes out: a phone is never left waiting for
    // a data phase that cannot come.
    const Payload::File& file = std::get<Payload::File>(payload.source);
    FileSource local = KTRY(FileSource::open(std::string(file.path), file.size));
    return link_->data_out(op, params, local.source());
}

}  // namespace korvel_core::mtp
