/*
 * Carries out the session's three kinds of transaction as single bridge exchanges: transact
 * gathers incoming data in memory, data_in streams it into the caller's sink and counts it, and
 * data_out sends a payload and ignores reply data.
 */
#include "mtp/bridge.hpp"
#include "mtp/write_behind.hpp"

namespace korvel_core::mtp {

Result<Transaction> BridgeTransport::transact(uint16_t op, const std::vector<uint32_t>& params,
                                              bool expect_data, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> data;
    ByteSink collect = [&](std::span<const uint8_t> bytes) {
        // Bytes that arrive when no data was expected are still accepted, just not kept, so they
        // never make the exchange fail.
        if (expect_data) data.insert(data.end(), bytes.begin(), bytes.end());
        return Status();
    };
    ResponseParams r = KTRY(link_->exchange(op, params, nullptr, collect, timeout));
    return Transaction{r.code, std::move(data)};
}

Result<DataIn> BridgeTransport::data_in(uint16_t op, const std::vector<uint32_t>& params,
                                        const ByteSink& sink, WriteBehind* carry) {
    // In line, after whatever an earlier piece left to write.
    if (carry) KTRY(carry->drain());
    // The count is what the sink took, which DataIn then reports as the length received.
    CountingWriter counter(sink);
    ResponseParams r =
        KTRY(link_->exchange(op, params, nullptr, counter.sink(), icc::bridge_timing::DATA_PHASE));
    return DataIn{r.code, counter.count()};
}

Result<ResponseParams> BridgeTransport::data_out(uint16_t op, const std::vector<uint32_t>& params,
                                                 const Payload& payload) {
    // A data phase in reply to ours is not ours to keep.
    ByteSink discard = [](std::span<const uint8_t>) { return Status(); };
    return link_->exchange(op, params, &payload, discard, icc::bridge_timing::DATA_PHASE);
}

}  // namespace korvel_core::mtp
