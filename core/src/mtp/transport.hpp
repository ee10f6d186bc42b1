// What a session runs its transactions on: a small interface with one
// implementation per way of reaching the phone. `UsbTransport` drives the
// claimed MTP interface through a `UsbLink` (usb_link.hpp); `BridgeTransport`
// hands each whole transaction to the camera-daemon bridge (bridge.hpp). The
// session above judges the answers; a transport only carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "lib/error.hpp"
#include "mtp/bytes.hpp"

namespace korvel_core::mtp {

class WriteBehind;

// Response code and data phase of a transaction (data empty when there was
// none, or the phone answered at once).
struct Transaction {
    uint16_t code = 0;
    std::vector<uint8_t> data;
};

// Response code and the response parameters.
struct ResponseParams {
    uint16_t code = 0;
    std::vector<uint32_t> params;
};

// What a data-in transaction gives.
struct DataIn {
    uint16_t code = 0;
    uint64_t bytes = 0;  // of the data phase, handed to the sink
};

// One transaction at a time, on the thread that holds the session.
class Transport {
  public:
    virtual ~Transport() = default;

    // Command, optional data-in phase held in memory, response; `timeout`
    // bounds the wait for the reply.
    virtual Result<Transaction> transact(uint16_t op, const std::vector<uint32_t>& params,
                                         bool expect_data, std::chrono::milliseconds timeout) = 0;
    // Command, data-in phase streamed into `sink`, response. `carry` is for a
    // download in pieces (see `UsbLink::stream_in`); a transport that writes
    // in line first waits for what it holds.
    virtual Result<DataIn> data_in(uint16_t op, const std::vector<uint32_t>& params,
                                   const ByteSink& sink, WriteBehind* carry) = 0;
    // Command, data-out phase from `payload`, response with its parameters.
    virtual Result<ResponseParams> data_out(uint16_t op, const std::vector<uint32_t>& params,
                                            const Payload& payload) = 0;

    // Whether a failure showed the phone gone, and how many commands reached
    // it (see UsbLink). A transport that cannot tell says false and 0.
    virtual bool gone() const { return false; }
    virtual uint64_t commands_sent() const { return 0; }
};

}  // namespace korvel_core::mtp
