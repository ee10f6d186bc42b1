// A simulated MTP phone: a device-side PTP responder on the simulated bus.
// It parses the host's containers with its own codec, answers from an object
// store through a table of operations (one handler per operation code, which
// tests may replace or extend), sends events on its interrupt endpoint, and
// applies faults from a table: odd answers, withheld or late ones, stalls,
// unplugging. It also checks the host: transaction ids rise within a link, no
// command but OpenSession, CloseSession and GetDeviceInfo comes outside a
// session and no OpenSession inside the one the link opened, no command comes
// while the reply to the last one lies unread, no DeleteObject names handle 0
// or 0xFFFFFFFF (the second would wipe a real phone), and data phases carry
// what their length says and end with a zero-length packet where the protocol
// wants one. Each breach is recorded in `violations()`, and whatever is left
// there when the phone goes is handed to the breach report: in the test
// executables, a failure of the test that used the phone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/phone/phone_store.hpp"
#include "testing/usb/sim_bus.hpp"

namespace korvel_testing {

namespace ptp {
class Packer;
}

struct PhoneConfig {
    std::string serial = "SIMPHONE0001";
    std::string product = "Simulated Phone";
    uint8_t interface_number = 0;
    uint8_t interface_class = 6;  // still image
    std::string interface_name = "MTP";
    uint16_t bulk_packet = 512;  // 64 (full speed), 512 (high speed) or 1024 (super speed)
    uint16_t interrupt_packet = 64;
    bool interrupt = true;
    uint8_t bulk_in = 0x81;
    uint8_t bulk_out = 0x01;
    uint8_t interrupt_in = 0x82;
    // Data phases up to this size are kept whole for handlers and tests;
    // larger ones are only counted and hashed.
    uint64_t keep_data = 64 << 20;
    // Hash every data phase (off for multi-gigabyte uploads where only the
    // byte count matters).
    bool hash_data = true;
};

// A running hash of a byte stream, however it is cut into pieces.
class StreamHash {
  public:
    void feed(std::span<const uint8_t> bytes);
    uint64_t value() const;
    static uint64_t of(std::span<const uint8_t> bytes);

  private:
    uint64_t state_ = 0xcbf29ce484222325ull;
    uint64_t count_ = 0;
    uint64_t word_ = 0;
    int word_bytes_ = 0;
};

// The DataType and value of one property of `o` in an ObjectPropList
// element: StorageID, ObjectFormat, ObjectSize, ObjectFileName, DateModified
// or ParentObject; nothing for any other.
void pack_prop_value(ptp::Packer& p, const PhoneObject& o, uint16_t prop);

struct PhoneRequest {
    uint16_t code = 0;
    uint32_t tid = 0;
    std::vector<uint32_t> params;
    // The data phase the host sent, for operations that take one.
    bool has_data = false;
    uint32_t data_length_field = 0;
    std::vector<uint8_t> data;  // whole when data_kept
    bool data_kept = true;
    uint64_t data_size = 0;
    uint64_t data_hash = 0;

    uint32_t param(size_t i) const { return i < params.size() ? params[i] : 0; }
};

struct PhoneReply {
    uint16_t code = 0x2001;
    std::vector<uint32_t> params;
    std::optional<std::vector<Piece>> data;  // a data phase to the host

    static PhoneReply rc(uint16_t code) { return PhoneReply{code, {}, std::nullopt}; }
    static PhoneReply with_data(std::vector<uint8_t> bytes);
};

struct PhoneOperation {
    bool receives_data = false;
    // Runs with the phone's lock held; may use the store.
    std::function<PhoneReply(const PhoneRequest&)> run;
};

enum class FaultKind {
    Respond,            // answer `code` without running the operation
    RawReply,           // send `bytes` as the whole reply, in one write
    ZlpBeforeReply,     // a zero-length packet ahead of the reply
    ZlpBeforeResponse,  // a zero-length packet between data phase and response
    NoZlp,              // no zero-length packet after a data phase on a packet boundary
    DataWithResponse,   // data phase and response in one write
    DataLength,         // the data container's length field says `value`
    TruncateData,       // only the first `value` data bytes are sent
    WithholdReply,      // never answer
    LateReply,          // answer only when the next command arrives
    WithholdCommand,    // the command's OUT transfer never completes
    WithholdData,       // the data phase's OUT transfers never complete
    StallIn,            // a stall in place of the reply
    StallOut,           // the command's OUT transfer stalls
    Unplug,             // the phone goes away when the command arrives
    UnplugMidData,      // the phone goes away once `value` bytes of the host's data phase came
    ReplugMidData,      // as UnplugMidData, and it is plugged in again at once
};

struct Fault {
    FaultKind kind = FaultKind::Respond;
    uint16_t op = 0;  // the operation it applies to; 0 for any
    uint16_t code = 0;
    uint64_t value = 0;
    std::vector<uint8_t> bytes;
    int times = 1;  // commands it applies to; -1 for all
};

struct CommandRecord {
    uint16_t code = 0;
    uint32_t tid = 0;
    std::vector<uint32_t> params;
    bool operator==(const CommandRecord&) const = default;
};

class SimPhone final : public SimFunction {
  public:
    explicit SimPhone(SimBus& bus, PhoneConfig config = {});
    ~SimPhone() override;
    SimPhone(const SimPhone&) = delete;
    SimPhone& operator=(const SimPhone&) = delete;

    SimDevice& device() { return *device_; }
    const PhoneConfig& config() const { return config_; }

    // The contents. Change them while no host call runs (the phone answers on
    // the host's thread), or through `locked`.
    PhoneStore& store() { return store_; }
    void locked(const std::function<void(PhoneStore&)>& change);

    void set_operation(uint16_t code, PhoneOperation operation);
    // The handler installed for `code` (none when there is none), so that a
    // test can wrap it.
    std::optional<PhoneOperation> operation(uint16_t code) const;
    // Runs when a command arrives, before the phone answers it, with the
    // phone's lock held; it may change the store. Hooks run in the order
    // added.
    void add_command_hook(std::function<void(const PhoneRequest&)> hook);
    // Records a breach of the protocol by the host; for handlers and hooks,
    // which run with the phone's lock held.
    void violation(std::string what);
    // Whether a transaction is under way: a data phase still arriving, or a
    // reply not yet read by the host. None when the phone is busy on another
    // thread at this moment.
    std::optional<bool> in_transaction() const;
    void inject(Fault fault);
    // Drops the faults still waiting for their commands.
    void clear_faults();

    void send_event(uint16_t code, const std::vector<uint32_t>& params = {});
    void send_interrupt(std::vector<uint8_t> raw);
    // Bytes left on bulk IN by an earlier session, before any command.
    void queue_stale(std::vector<uint8_t> bytes);
    void unplug();
    // Unplugs the phone (if it still is plugged) and plugs it in again as a
    // new device with the same serial: its session and any transaction under
    // way are gone, its contents stay. Call while no host call runs.
    void replug();

    std::vector<CommandRecord> commands() const;
    std::vector<uint16_t> codes() const;
    std::vector<PhoneRequest> data_phases() const;
    std::vector<std::string> violations() const;
    // Hands the breaches recorded so far to a test that checks them itself;
    // they are no longer reported when the phone goes.
    std::vector<std::string> take_violations();
    // For a test whose injected fault leaves the host no move within the
    // protocol, or makes it give a transaction up: its breaches are not
    // reported. `why` names the fault.
    void skip_protocol_check(std::string why);
    bool session_open() const;

    // Where the breaches left when a phone goes are reported (by default to
    // standard error). Set once, before any phone exists.
    using BreachReport = void (*)(const std::string& serial,
                                  const std::vector<std::string>& breaches);
    static void set_breach_report(BreachReport report);

    OutOutcome on_out(uint8_t address, std::span<const uint8_t> bytes) override;

  private:
    struct Pending {
        PhoneRequest request;
        std::vector<Fault> faults;
        uint64_t received = 0;  // bytes of the data container so far
        StreamHash hash;
    };
    enum class State { Command, Data, Zlp };

    void plug();
    void replug_locked();
    void install_operations();
    OutOutcome on_command(std::span<const uint8_t> bytes);
    OutOutcome on_data(std::span<const uint8_t> bytes);
    void finish_data();
    void dispatch(const PhoneRequest& request, const std::vector<Fault>& faults);
    void emit(const PhoneRequest& request, PhoneReply reply, const std::vector<Fault>& faults);
    std::vector<Fault> take_faults(uint16_t code);
    void release_late_locked();
    void check_command(const PhoneRequest& request);
    size_t claims() const;

    PhoneReply get_object_handles(const PhoneRequest& r) const;
    PhoneReply get_object_info(const PhoneRequest& r) const;
    PhoneReply get_object_prop_list(const PhoneRequest& r) const;
    PhoneReply get_object(const PhoneRequest& r) const;
    PhoneReply send_object_info(const PhoneRequest& r);
    PhoneReply send_object(const PhoneRequest& r);

    PhoneConfig config_;
    SimBus& bus_;
    SimDevice* device_ = nullptr;  // the one plugged in now
    PhoneStore store_;
    std::map<uint16_t, PhoneOperation> operations_;
    std::vector<Fault> faults_;

    State state_ = State::Command;
    Pending pending_;
    bool session_open_ = false;
    // The claim of the interface (counted from 1) whose OpenSession the phone
    // answered OK to without a fault in the way; 0 when none.
    size_t session_claim_ = 0;
    // The claim that sent the last command, and whether the reply to it
    // went out whole: a command after it must find that reply read.
    size_t command_claim_ = 0;
    std::optional<uint16_t> reply_out_for_;
    std::optional<uint32_t> last_tid_;
    std::vector<InWrite> held_;
    std::optional<uint32_t> object_awaiting_data_;

    std::vector<CommandRecord> commands_;
    std::vector<PhoneRequest> data_phases_;
    std::vector<std::string> violations_;
    std::optional<std::string> check_skipped_;
    std::vector<std::function<void(const PhoneRequest&)>> command_hooks_;
};

}  // namespace korvel_testing
