// The camera-daemon bridge: a second way to reach a phone. Instead of
// claiming the MTP interface, the driver hands each PTP transaction to a
// bridge that reaches the phone through a camera daemon which already holds
// it, so the daemon need not be stopped. The bridge is a table of two C
// functions and a context pointer, installed at most once into `BRIDGE`.
//
// Nothing in this program installs a bridge: `IccLink::open` always gives
// none, `MtpDevice::connect` goes on to the USB path, and only
// `forget_unplugged` runs, on a set that stays empty. Tests install a bridge
// of their own.
//
// Contract of the C interface, for a bridge supplied later:
// - `open(context, name, timeout_ms)`: make the phone whose serial is `name`
//   reachable within `timeout_ms` (6000). Non-zero for success. A failure is
//   not an error for the driver: it takes the USB path and offers that phone
//   to the bridge again only after a device listing in which it was absent.
// - `exchange(context, name, command, command_length, data, data_length,
//   data_path, sink, response, response_size, response_length, timeout_ms)`
//   runs one whole transaction and gives 0 for success:
//   - `command` is a complete command container (length, type 1, code,
//     parameters) with transaction id 0; the bridge numbers transactions
//     itself.
//   - Outgoing data: either `data` (non-null, even for an empty data phase,
//     which has `data_length` 0), or `data_path` (a UTF-8 local file whose
//     whole content is sent), or neither (both null): no data phase out.
//   - Incoming data: the payload bytes of the data phase, without the
//     container header, are handed in order to `korvel_icc_sink_write` with
//     `sink`, in as many pieces as the bridge likes. `sink` is valid only
//     during this call and never null.
//   - `response` has room for `response_size` (64) bytes: the bridge copies
//     the start of the response container there, never more than
//     `response_size` bytes, and stores in `*response_length` the length of
//     the whole container it received (it may be larger than 64; only the
//     first 64 bytes are read). `*response_length` is 0 on entry: a bridge
//     that stores nothing gave a short response.
//   - `timeout_ms` bounds the whole transaction: at least 30000, 1800000 for
//     transactions with a data phase, never above 0xFFFFFFFF.
//   - A non-zero status means the phone did not complete the transaction
//     (unplugged, not answering, refused by the daemon); the driver then
//     drops the session and opens the phone again for the next operation.
// - Both functions are called on the caller's worker thread with the MTP
//   backend's device lock held, so the calls of one backend never overlap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "mtp/bytes.hpp"
#include "mtp/events.hpp"
#include "mtp/transport.hpp"

extern "C" {

typedef int32_t KorvelIccOpen(void* context, const char* name, uint32_t timeout_ms);
typedef int32_t KorvelIccExchange(void* context, const char* name, const uint8_t* command,
                                  size_t command_length, const uint8_t* data, size_t data_length,
                                  const char* data_path, void* sink, uint8_t* response,
                                  size_t response_size, size_t* response_length,
                                  uint32_t timeout_ms);

// Writes `length` bytes of incoming data into the sink an exchange was given,
// from any thread, one write at a time, before that exchange returns. Gives
// 0 when they were taken. Non-zero when the sink failed (a full disk,
// say): the failure is kept and is what the exchange reports whatever the
// bridge's status, later writes are refused without reaching the sink, and
// the bridge should stop the transaction. `bytes` may be null only when
// `length` is 0. Never throws.
int32_t korvel_icc_sink_write(void* sink, const uint8_t* bytes, size_t length);
}

namespace korvel_core::mtp::icc {

struct IccBridge {
    KorvelIccOpen* open = nullptr;
    KorvelIccExchange* exchange = nullptr;
    void* context = nullptr;  // passed first to both functions
};

namespace bridge_timing {
using std::chrono::milliseconds;
inline constexpr milliseconds OPEN{6000};
// The daemon queues our transaction behind its own work: never ask for less.
inline constexpr milliseconds MIN_EXCHANGE{30000};
// What callers give transactions with a data phase in either direction.
inline constexpr milliseconds DATA_PHASE{1800000};
inline constexpr size_t RESPONSE_SIZE = 64;
}  // namespace bridge_timing

// The installed bridge, or null. Set once: nothing here installs one.
const IccBridge* BRIDGE();

// Installs `bridge` as the one bridge of the process. False when a bridge is
// installed already or the table lacks a function. Only tests call it in this
// program.
bool install(const IccBridge& bridge);

// For tests only: no bridge, and the unavailable set back to never used.
// Must not run while a bridge call runs.
void reset_for_tests();

// The serials the bridge failed to open and that have not been seen absent
// since; none while the set was never needed.
std::optional<std::set<std::string>> unavailable();

// Keeps in the unavailable set only the serials in `attached`, so a phone
// that was unplugged is offered to the bridge again when it comes back.
void forget_unplugged(const std::vector<std::string>& attached);

// The time-out handed to the bridge: at least 30 s, at most 0xFFFFFFFF ms.
uint32_t bridge_timeout(std::chrono::milliseconds timeout);

// A phone reached through the bridge. While it exists the phone's change
// source counts as live (the bridge reports no events, so the counter moves
// only with new sessions and our own changes).
class IccLink {
  public:
    // Opens the phone through the bridge. Null when no bridge is installed,
    // the bridge failed on this phone before (until it was seen unplugged),
    // the serial holds a NUL byte, or the bridge's open fails now (the phone
    // is then remembered as unavailable).
    static std::unique_ptr<IccLink> open(const std::string& serial,
                                         std::shared_ptr<DeviceEvents> events);

    ~IccLink();
    IccLink(const IccLink&) = delete;
    IccLink& operator=(const IccLink&) = delete;

    // One transaction through the bridge: the command, the outgoing data of
    // `payload` (null: none), incoming data into `sink`. Gives the response
    // code and parameters.
    Result<ResponseParams> exchange(uint16_t op, const std::vector<uint32_t>& params,
                                    const Payload* payload, const ByteSink& sink,
                                    std::chrono::milliseconds timeout);

    const std::string& name() const { return name_; }

  private:
    IccLink(std::string name, std::shared_ptr<DeviceEvents> events)
        : name_(std::move(name)), events_(std::move(events)) {}

    std::string name_;  // the serial, free of NUL bytes: usable as a C string
    std::shared_ptr<DeviceEvents> events_;
};

}  // namespace korvel_core::mtp::icc

namespace korvel_core::mtp {

// The bridge as the session's transport (bridge_transport.cpp). This program
// never installs a bridge, so it exists only in tests. Its failures do not
// say whether the phone went away.
class BridgeTransport final : public Transport {
  public:
    explicit BridgeTransport(std::unique_ptr<icc::IccLink> link) : link_(std::move(link)) {}

    Result<Transaction> transact(uint16_t op, const std::vector<uint32_t>& params, bool expect_data,
                                 std::chrono::milliseconds timeout) override;
    Result<DataIn> data_in(uint16_t op, const std::vector<uint32_t>& params, const ByteSink& sink,
                           WriteBehind* carry) override;
    Result<ResponseParams> data_out(uint16_t op, const std::vector<uint32_t>& params,
                                    const Payload& payload) override;

  private:
    std::unique_ptr<icc::IccLink> link_;
};

}  // namespace korvel_core::mtp
