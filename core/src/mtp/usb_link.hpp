// The PTP container link: the lowest layer of the MTP driver. It speaks
// PTP containers on a claimed MTP interface's bulk endpoints (commands with
// transaction ids, data phases in and out, responses), streams large
// downloads through several queued transfers into a sink (stream_in.cpp),
// streams uploads from a byte source (stream_out.cpp; it opens no local file
// itself), opens the session with recovery from a stuck phone and closes it
// when the link goes away. `UsbTransport` puts it under the session's
// `Transport` (usb_transport.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/env.hpp"
#include "lib/error.hpp"
#include "mtp/bytes.hpp"
#include "mtp/events.hpp"
#include "mtp/transport.hpp"
#include "mtp/variables.hpp"
#include "platform/usb/usb.hpp"

namespace korvel_core::mtp {

// Response code and the whole raw response container.
struct RawResponse {
    uint16_t code = 0;
    std::vector<uint8_t> container;
    // For `stream_in`: the bytes of the data phase handed to the sink.
    uint64_t data_bytes = 0;
};

namespace link_timing {
using std::chrono::milliseconds;
inline constexpr size_t READ_BUFFER = 65536;  // one command-path bulk IN read
inline constexpr size_t UPLOAD_BUFFER = 1 << 20;
inline constexpr size_t UPLOAD_MAX_PENDING = 3;
inline constexpr milliseconds READ_TIMEOUT{5000};
inline constexpr milliseconds COMMAND_TIMEOUT{5000};
inline constexpr milliseconds UPLOAD_TIMEOUT{30000};
inline constexpr milliseconds STREAM_TIMEOUT{5000};
inline constexpr milliseconds RESPONSE_TIMEOUT{5000};
inline constexpr milliseconds DRAIN_TIMEOUT{300};
inline constexpr int DRAIN_READS = 64;
inline constexpr milliseconds CLOSE_TIMEOUT{800};
// A phone that keeps sending containers of given-up transactions is not
// answering the current one; stop skipping after this many.
inline constexpr int MAX_STALE_SKIPS = 16;
inline constexpr size_t DEFAULT_CHUNK_KB = 1024;
inline constexpr size_t DEFAULT_IN_FLIGHT = 4;
// The kernel's usbfs memory limit is 16 MiB for all devices together; one
// download stays well below it.
inline constexpr size_t MAX_STREAM_BYTES = 8 << 20;
// A data phase held in memory (property lists, handle arrays, object and
// storage info) is at most this long, far above what a phone with a million
// objects sends; file data streams through `stream_in` without a cap.
inline constexpr size_t MAX_METADATA_BYTES = 256 << 20;
}  // namespace link_timing

// A PTP link over a claimed interface. Used by one thread at a time (the
// caller holds the link for the whole operation); the event listener runs on
// its own thread and only touches the interrupt endpoint.
class UsbLink {
  public:
    // Takes over the opened device, its claimed interface and the interface's
    // two bulk endpoints. `next_tid` is 1 for a new link.
    UsbLink(std::unique_ptr<usb::Device> device, std::unique_ptr<usb::Interface> interface,
            std::unique_ptr<usb::Endpoint> bulk_in, std::unique_ptr<usb::Endpoint> bulk_out,
            uint32_t next_tid = 1, const Environment& env = Environment::process());
    // Sends CloseSession (800 ms, outcome ignored, no response read), then
    // drops the endpoints, the listener, the interface and the device, in
    // that order.
    ~UsbLink();
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    // Sends one command container; gives the transaction id used.
    Result<uint32_t> send_command(uint16_t code, const std::vector<uint32_t>& params);

    // Command, optional data-in phase held in memory (at most
    // MAX_METADATA_BYTES), response.
    Result<Transaction> transact(uint16_t code, const std::vector<uint32_t>& params,
                                 bool expect_data);
    Result<Transaction> transact_with_timeout(uint16_t code, const std::vector<uint32_t>& params,
                                              bool expect_data, std::chrono::milliseconds timeout);

    Result<RawResponse> read_response();
    Result<ResponseParams> read_response_params();

    // Command, data-out phase read from `source`, response with its
    // parameters.
    Result<ResponseParams> data_out(uint16_t code, const std::vector<uint32_t>& params,
                                    const ByteSource& source);

    // Streams the data phase of the command just sent (`send_command`) into
    // `sink` through KORVEL_MTP_IN_FLIGHT queued transfers of
    // KORVEL_MTP_CHUNK_KB KiB each; gives the response. The sink may be
    // called on the link's write thread, one call at a time and in order,
    // and never after this returns.
    //
    // With `carry`, which the caller began with `sink`, the writes go there
    // instead and may still run after this returns: a download in pieces
    // passes the same one for every piece, so that the next piece is asked
    // for while the last one is written. The caller waits for them
    // (`finish`) before it keeps what the sink wrote, and the sink outlives
    // `carry`. A write that failed ends the next piece early; `finish`
    // tells the failure.
    Result<RawResponse> stream_in(const ByteSink& sink, WriteBehind* carry = nullptr);

    // OpenSession with the recovery ladder for a phone that kept a session or
    // stopped answering.
    Status open_session();

    // Throws away whatever the phone left on bulk IN. Never fails.
    void drain_in();

    // One 64 KiB bulk IN read (possibly empty).
    Result<std::vector<uint8_t>> read_raw();
    Result<std::vector<uint8_t>> read_raw_timeout(std::chrono::milliseconds timeout);

    // The change-event listener lives in the link so that it stops before
    // the interface is released.
    void set_listener(std::optional<EventListener> listener);
    bool has_listener() const { return listener_.has_value(); }

    // The longest data phase `transact` holds in memory: MAX_METADATA_BYTES,
    // unless lowered (tests do, to show the cap without its gigabytes).
    void set_metadata_cap(size_t bytes) { metadata_cap_ = bytes; }

    usb::Interface& interface() { return *interface_; }

    // Whether a transfer found the phone gone, and how many commands reached
    // it: an operation that failed before any of its commands went out
    // changed nothing, and may run again on a fresh session.
    bool device_gone() const { return device_gone_; }
    uint64_t commands_sent() const { return commands_sent_; }

  private:
    // The bytes a completion carries, copied out so its buffer can be used
    // again: a reply is a few dozen bytes, the buffer 64 KiB or more.
    static std::vector<uint8_t> received(const usb::Completion& c);
    // The USB status in words, noting a phone that has gone away.
    const char* status_name(const usb::Completion& c);
    // A failure of the transfers themselves, told with the operation of the
    // transaction going on: "GetPartialObject64: bulk IN failed: the phone
    // was disconnected".
    Error in_operation(const std::string& what) const;
    Result<std::vector<uint8_t>> read_nonempty(std::chrono::milliseconds timeout);
    Result<std::vector<uint8_t>> read_reply(std::chrono::milliseconds timeout);
    // The data phase that `first` begins; a `stale` one (of a transaction
    // given up on) may end short of its length field without an error.
    Result<std::vector<uint8_t>> read_data_phase(std::vector<uint8_t> first, bool stale);
    Result<std::vector<uint8_t>> read_queued_response();
    std::vector<uint8_t> spare_in(size_t size);
    void keep_in(std::vector<uint8_t> buffer);
    std::vector<uint8_t> read_buffer();
    void recycle_in(std::vector<uint8_t> buffer);
    std::vector<uint8_t> spare_out(uint64_t wanted);
    void keep_out(std::vector<uint8_t> buffer);
    Result<RawResponse> read_response_container();
    Result<Transaction> read_transaction_reply(uint16_t code, bool expect_data,
                                               std::chrono::milliseconds timeout);
    // One streamed download, from its queued transfers to its response
    // (stream_in.cpp).
    class StreamIn;
    Status queue_upload(const ByteSource& source, uint16_t code, uint32_t tid);
    Status queue_out(std::vector<uint8_t> buffer, size_t length);
    Status flush_out();

    void abandon(uint32_t tid);
    bool is_abandoned(uint32_t tid) const;
    void forget_abandoned(uint32_t tid);

    // Declared in the order the link's fields are taken down; the destructor
    // resets them by hand because members die in reverse order.
    std::unique_ptr<usb::Endpoint> bulk_in_;
    std::unique_ptr<usb::Endpoint> bulk_out_;
    std::optional<EventListener> listener_;
    std::unique_ptr<usb::Interface> interface_;
    std::unique_ptr<usb::Device> device_;
    uint32_t next_tid_ = 1;

    const Environment* env_;
    // Transactions given up on (time-out or failure before their response),
    // whose late containers must not be taken for a later transaction's reply.
    std::deque<uint32_t> abandoned_;
    uint32_t current_tid_ = 0;
    uint16_t current_op_ = 0;  // of the transaction going on
    size_t metadata_cap_ = link_timing::MAX_METADATA_BYTES;
    bool device_gone_ = false;
    uint64_t commands_sent_ = 0;
    // Download buffers kept from one queued download to the next: a large
    // file is read piece after piece, and fresh megabyte buffers would be
    // zeroed and faulted in again for every piece.
    std::vector<std::vector<uint8_t>> in_spares_;
    // The command path's 64 KiB read buffer and the upload buffers, kept for
    // the same reason: every command reads, and every upload sends.
    std::vector<uint8_t> read_buffer_;
    std::vector<std::vector<uint8_t>> out_spares_;
    // The downloads' writes, started with the first download that needs it.
    std::unique_ptr<WriteBehind> writer_;
};

// The claimed USB interface as the session's transport.
class UsbTransport final : public Transport {
  public:
    explicit UsbTransport(std::unique_ptr<UsbLink> link) : link_(std::move(link)) {}

    Result<Transaction> transact(uint16_t op, const std::vector<uint32_t>& params, bool expect_data,
                                 std::chrono::milliseconds timeout) override;
    Result<DataIn> data_in(uint16_t op, const std::vector<uint32_t>& params, const ByteSink& sink,
                           WriteBehind* carry) override;
    Result<ResponseParams> data_out(uint16_t op, const std::vector<uint32_t>& params,
                                    const Payload& payload) override;
    bool gone() const override { return link_->device_gone(); }
    uint64_t commands_sent() const override { return link_->commands_sent(); }

  private:
    std::unique_ptr<UsbLink> link_;
};

}  // namespace korvel_core::mtp
