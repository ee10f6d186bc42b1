#include "mtp/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <variant>

#include "lib/utf8.hpp"
#include "mtp/wire.hpp"

namespace korvel_core::mtp::icc {
namespace {

// The one bridge of the process. Readers never lock: the table is written
// before `installed` is set and not touched again until a test resets it.
struct BridgeSlot {
    std::mutex mutex;  // orders installers and resets
    IccBridge bridge;
    std::atomic<bool> installed{false};
};

BridgeSlot& slot() {
    static BridgeSlot* s = new BridgeSlot;  // never destroyed: exchanges may run at exit
    return *s;
}

// Serials the bridge could not open. Held only for a look-up, an insertion or
// a pruning, never during a bridge call.
struct Unavailable {
    std::mutex mutex;
    std::optional<std::set<std::string>> serials;  // created on first use
};

Unavailable& UNAVAILABLE() {
    static Unavailable* u = new Unavailable;
    return *u;
}

// What `korvel_icc_sink_write` receives as the opaque sink: the caller's
// writer and the first failure it gave.
struct SinkState {
    const ByteSink* sink;
    std::optional<Error> failure;
};

}  // namespace

const IccBridge* BRIDGE() {
    BridgeSlot& s = slot();
    return s.installed.load(std::memory_order_acquire) ? &s.bridge : nullptr;
}

bool install(const IccBridge& bridge) {
    if (!bridge.open || !bridge.exchange) return false;
    BridgeSlot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.installed.load(std::memory_order_relaxed)) return false;
    s.bridge = bridge;
    s.installed.store(true, std::memory_order_release);
    return true;
}

void reset_for_tests() {
    {
        BridgeSlot& s = slot();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.installed.store(false, std::memory_order_release);
        s.bridge = IccBridge{};
    }
    Unavailable& u = UNAVAILABLE();
    std::lock_guard<std::mutex> lock(u.mutex);
    u.serials.reset();
}

std::optional<std::set<std::string>> unavailable() {
    Unavailable& u = UNAVAILABLE();
    std::lock_guard<std::mutex> lock(u.mutex);
    return u.serials;
}

void forget_unplugged(const std::vector<std::string>& attached) {
    Unavailable& u = UNAVAILABLE();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (!u.serials) return;
    std::erase_if(*u.serials, [&](const std::string& serial) {
        return std::find(attached.begin(), attached.end(), serial) == attached.end();
    });
}

uint32_t bridge_timeout(std::chrono::milliseconds timeout) {
    int64_t ms = std::max(timeout, bridge_timing::MIN_EXCHANGE).count();
    return static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

std::unique_ptr<IccLink> IccLink::open(const std::string& serial,
                                       std::shared_ptr<DeviceEvents> events) {
    const IccBridge* bridge = BRIDGE();
    if (!bridge) return nullptr;
    {
        Unavailable& u = UNAVAILABLE();
        std::lock_guard<std::mutex> lock(u.mutex);
        if (!u.serials) u.serials.emplace();
        if (u.serials->count(serial)) return nullptr;
    }
    if (serial.find('\0') != std::string::npos) return nullptr;

    const uint32_t timeout = static_cast<uint32_t>(bridge_timing::OPEN.count());
    if (bridge->open(bridge->context, serial.c_str(), timeout) != 0) {
        events->live.store(true);
        return std::unique_ptr<IccLink>(new IccLink(serial, std::move(events)));
    }
    Unavailable& u = UNAVAILABLE();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (!u.serials) u.serials.emplace();
    u.serials->insert(serial);
    return nullptr;
}

IccLink::~IccLink() {
    events_->live.store(false);
}

Result<ResponseParams> IccLink::exchange(uint16_t op, const std::vector<uint32_t>& params,
                                         const Payload* payload, const ByteSink& sink,
                                         std::chrono::milliseconds timeout) {
    const IccBridge* bridge = BRIDGE();
    if (!bridge) return Error("no ptpcamerad bridge");

    // The daemon numbers the transactions of everyone it serves.
    std::vector<uint8_t> command = command_container(op, 0, params);

    // A data phase of no bytes is still a data phase: the pointer says so,
    // which null would not.
    static const uint8_t no_bytes = 0;
    const uint8_t* data = nullptr;
    size_t data_length = 0;
    std::string path;
    const char* data_path = nullptr;
    if (payload) {
        if (const auto* bytes = std::get_if<Payload::Bytes>(&payload->source)) {
            data = bytes->data.empty() ? &no_bytes : bytes->data.data();
            data_length = bytes->data.size();
        } else {
            path = std::string(std::get<Payload::File>(payload->source).path);
            // The bridge takes the path as UTF-8 text. A name that is not
            // UTF-8 would reach it altered, naming another file or none.
            if (path.find('\0') != std::string::npos || !is_valid_utf8(path))
                return Error("bad path");
            data_path = path.c_str();
        }
    }

    SinkState state{&sink, std::nullopt};
    uint8_t response[bridge_timing::RESPONSE_SIZE] = {};
    size_t response_length = 0;
    int32_t status = bridge->exchange(
        bridge->context, name_.c_str(), command.data(), command.size(), data, data_length,
        data_path, &state, response, sizeof response, &response_length, bridge_timeout(timeout));
    if (state.failure) return std::move(*state.failure);
    if (status != 0)
        return errorf("op 0x%04x through ptpcamerad failed (phone unplugged or not responding)",
                      op);

    std::span<const uint8_t> reply(response, std::min(response_length, sizeof response));
    if (reply.size() < MIN_RESPONSE) return Error("short MTP response from ptpcamerad");
    ResponseParams out{get_le16(reply, 6), {}};
    for (size_t at = CONTAINER_HEADER; at + 4 <= reply.size(); at += 4)
        out.params.push_back(get_le32(reply, at));
    return out;
}

}  // namespace korvel_core::mtp::icc

extern "C" int32_t korvel_icc_sink_write(void* sink, const uint8_t* bytes, size_t length) {
    using korvel_core::Error;
    auto* state = static_cast<korvel_core::mtp::icc::SinkState*>(sink);
    if (!state) return -1;
    if (state->failure) return -1;
    if (length == 0) return 0;
    if (!bytes) {
        state->failure = Error("the ptpcamerad bridge passed no bytes");
        return -1;
    }
    // No exception may unwind into the bridge's C code.
    try {
        korvel_core::Status written = (*state->sink)(std::span<const uint8_t>(bytes, length));
        if (written.ok()) return 0;
        state->failure = std::move(written).error();
    } catch (const std::exception& e) {
        state->failure = Error(e.what());
    }
    return -1;
}
