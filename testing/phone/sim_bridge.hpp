// A camera-daemon bridge over the simulated bus, standing for a daemon that
// already holds the phone: on `open` it finds the phone by serial, opens it,
// claims its MTP interface and opens a session of its own; each `exchange`
// passes the driver's transaction on at the container level with the
// daemon's own transaction ids, sends the outgoing data (bytes or a whole
// local file), hands incoming data to the driver's sink through
// `korvel_icc_sink_write` and copies the response back. It fails where a
// daemon fails: no answer within the time-out, a phone gone, a sink that
// refuses data. Only `refuse_open` is scripted.
//
// It checks what the driver hands it (a whole command container, transaction
// id 0, a 64-byte response buffer) and records each breach in `violations()`;
// tests expect none. Destroy it after the bridge was reset and before the bus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "mtp/bridge.hpp"
#include "testing/usb/sim_bus.hpp"

namespace korvel_testing {

class SimBridge {
  public:
    struct OpenCall {
        std::string name;
        uint32_t timeout_ms = 0;
    };
    struct ExchangeCall {
        std::string name;
        std::vector<uint8_t> command;
        bool has_data = false;  // `data` was not null
        size_t data_length = 0;
        std::optional<std::string> data_path;
        uint32_t timeout_ms = 0;
        int32_t status = 0;
    };

    explicit SimBridge(SimBus& bus) : bus_(bus) {}
    ~SimBridge();
    SimBridge(const SimBridge&) = delete;
    SimBridge& operator=(const SimBridge&) = delete;

    // The table with this object as its context.
    korvel_core::mtp::icc::IccBridge table();

    // Answer every `open` with failure, as a daemon that cannot reach the
    // phone does.
    void set_refuse_open(bool refuse);

    std::vector<OpenCall> opens() const;
    std::vector<ExchangeCall> exchanges() const;
    std::vector<std::string> violations() const;
    // Whether the daemon holds the phone with this serial.
    bool holds(const std::string& serial) const;

  private:
    struct Held {
        std::unique_ptr<usb::Device> device;
        std::unique_ptr<usb::Interface> interface;
        std::unique_ptr<usb::Endpoint> bulk_in;
        std::unique_ptr<usb::Endpoint> bulk_out;
        uint32_t next_tid = 1;
    };

    static KorvelIccOpen open_call;
    static KorvelIccExchange exchange_call;

    bool open(const std::string& name, std::chrono::milliseconds timeout);
    korvel_core::Result<std::vector<uint8_t>> exchange(Held& phone,
                                                       std::span<const uint8_t> command,
                                                       const uint8_t* data, size_t data_length,
                                                       const char* data_path, void* sink,
                                                       std::chrono::milliseconds timeout);

    SimBus& bus_;
    mutable std::mutex mutex_;
    bool refuse_open_ = false;
    std::map<std::string, std::unique_ptr<Held>> held_;
    std::vector<OpenCall> opens_;
    std::vector<ExchangeCall> exchanges_;
    std::vector<std::string> violations_;
};

}  // namespace korvel_testing
