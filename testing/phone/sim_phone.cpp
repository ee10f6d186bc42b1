/*
 * Simulates the device side of an MTP/PTP phone on the simulated USB bus. on_out receives each
 * bulk OUT transfer, and a three-state machine (Command, Data, Zlp) turns the transfers into
 * requests and collects any data phase. dispatch then runs the handler from operations_, and emit
 * queues the data, the response and any injected misbehaviour on bulk IN. Faults are taken per
 * command by take_faults and travel with the request until its reply is emitted. Meanwhile
 * check_command and on_data record the host's protocol breaches in violations_, which the
 * destructor hands to the file-wide breach report. Test controls take the device mutex; the
 * private paths and handlers already run under it.
 */
#include "testing/phone/sim_phone.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "lib/error.hpp"
#include "testing/phone/ptp_wire.hpp"

namespace korvel_testing {

using korvel_core::strf;
using namespace ptp;

namespace {

// Multiplier of every mixing step in StreamHash; the starting state is the initialiser of state_
// in the header.
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

// Finds the first fault of `kind` only, so two faults of one kind on a command act as one; `found`
// points into `faults` and is valid only while that vector is unchanged.
bool has(const std::vector<Fault>& faults, FaultKind kind, const Fault** found = nullptr) {
    for (const Fault& f : faults) {
        if (f.kind != kind) continue;
        if (found) *found = &f;
        return true;
    }
    return false;
}

void report_to_stderr(const std::string& serial, const std::vector<std::string>& breaches) {
    for (const std::string& b : breaches)
        std::fprintf(stderr, "simulated phone %s: %s\n", serial.c_str(), b.c_str());
}

// One report shared by every phone: set_breach_report replaces it for all of them at once.
SimPhone::BreachReport breach_report = report_to_stderr;

}  // namespace

// Word-wise so gigabyte uploads hash quickly; bytes carried over between
// pieces keep the value independent of how the stream was cut.
void StreamHash::feed(std::span<const uint8_t> bytes) {
    size_t i = 0;
    // count_ takes every byte, carried ones too, so value() can separate streams that differ only
    // in trailing zero bytes.
    count_ += bytes.size();
    // Carry first: fed 3 bytes and then 10, the first call carries 3. The second completes that
    // word with 5 more and mixes it, finds no full word in the 5 left and carries them. That is
    // the same state a single 13-byte feed reaches.
    while (i < bytes.size() && word_bytes_ != 0) {
        word_ |= static_cast<uint64_t>(bytes[i++]) << (8 * word_bytes_);
        if (++word_bytes_ == 8) {
            state_ = (state_ ^ word_) * FNV_PRIME;
            word_ = 0;
            word_bytes_ = 0;
        }
    }
    // Runs only with an empty carry: if the carry loop stopped because the input ran out, this
    // condition already fails.
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        state_ = (state_ ^ w) * FNV_PRIME;
    }
    // The 0 to 7 bytes left always start a fresh carry at shift 0, because this loop runs only
    // after the carry was emptied.
    for (; i < bytes.size(); ++i) {
        word_ |= static_cast<uint64_t>(bytes[i]) << (8 * word_bytes_);
        ++word_bytes_;
    }
}

// Mixes into a copy, so the value can be read mid-stream and feeding can go on. Example: {1} and
// {1, 0} both end with a partial word of 1, and only the final mix with count_ (1 versus 2) tells
// them apart.
uint64_t StreamHash::value() const {
    uint64_t s = state_;
    if (word_bytes_ > 0) s = (s ^ word_) * FNV_PRIME;
    return (s ^ count_) * FNV_PRIME;
}

uint64_t StreamHash::of(std::span<const uint8_t> bytes) {
    StreamHash h;
    h.feed(bytes);
    return h.value();
}

// Writes the DataType code and then the value, with the size as a full 64-bit UINT64 here. Callers
// pass only the six handled codes; get_object_prop_list filters against the same list.
void pack_prop_value(ptp::Packer& p, const PhoneObject& o, uint16_t prop) {
    switch (prop) {
        case PROP_STORAGE_ID:
            p.u16(TYPE_UINT32).u32(o.storage);
            break;
        case PROP_OBJECT_FORMAT:
            p.u16(TYPE_UINT16).u16(o.format);
            break;
        case PROP_OBJECT_SIZE:
            p.u16(TYPE_UINT64).u64(o.size);
            break;
        case PROP_OBJECT_FILE_NAME:
            p.u16(TYPE_STR).str(o.name);
            break;
        case PROP_DATE_MODIFIED:
            p.u16(TYPE_STR).str(o.modified);
            break;
        case PROP_PARENT_OBJECT:
            p.u16(TYPE_UINT32).u32(o.parent);
            break;
    }
}

// Wraps one buffer as a single-piece data phase and keeps the default response code.
PhoneReply PhoneReply::with_data(std::vector<uint8_t> bytes) {
    PhoneReply r;
    r.data = std::vector<Piece>{Piece::copy_of(std::move(bytes))};
    return r;
}

// device_ stays null until plug() runs, so the table is filled first and no control may be used
// before the constructor returns.
SimPhone::SimPhone(SimBus& bus, PhoneConfig config) : config_(std::move(config)), bus_(bus) {
    install_operations();
    plug();
}

// Detaches first so the device stops routing transfers to a phone being destroyed. Breaches are
// reported only if some are left and skip_protocol_check was never called.
SimPhone::~SimPhone() {
    device_->set_function(nullptr);
    if (!violations_.empty() && !check_skipped_) breach_report(config_.serial, violations_);
}

void SimPhone::set_breach_report(BreachReport report) {
    breach_report = report;
}

// Builds the descriptor from config_: two bulk endpoints sharing bulk_packet, plus an interrupt IN
// endpoint only when config_.interrupt is set. The bus owns the device, and set_function(this)
// makes this phone the function whose on_out gets its OUT transfers.
void SimPhone::plug() {
    usb::DeviceInfo info;
    info.vendor_id = 0x18d1;
    info.product_id = 0x4ee1;
    info.serial = config_.serial;
    info.product = config_.product;
    SimInterface iface;
    iface.info.number = config_.interface_number;
    iface.info.interface_class = config_.interface_class;
    iface.info.interface_subclass = 1;
    iface.info.interface_protocol = 1;
    iface.info.name = config_.interface_name;
    iface.endpoints.push_back(
        {config_.bulk_in, usb::TransferType::Bulk, usb::Direction::In, config_.bulk_packet});
    iface.endpoints.push_back(
        {config_.bulk_out, usb::TransferType::Bulk, usb::Direction::Out, config_.bulk_packet});
    if (config_.interrupt) {
        iface.endpoints.push_back({config_.interrupt_in, usb::TransferType::Interrupt,
                                   usb::Direction::In, config_.interrupt_packet});
    }
    device_ = &bus_.plug(std::move(info), {iface});
    device_->set_function(this);
}

// The guard holds the current device's mutex while replug_locked swaps device_ for a newly plugged
// device.
void SimPhone::replug() {
    std::lock_guard lock(device_->mutex());
    replug_locked();
}

// Keeps store_, faults_, operations_, hooks and every record, so checks span both plugs. Resetting
// command_claim_ to 0 makes the first claim counted on the new device look like a new link.
void SimPhone::replug_locked() {
    device_->set_function(nullptr);
    // Unplug is skipped when a fault or a test already pulled the device.
    if (!device_->unplugged()) device_->unplug();
    // A phone that comes back starts afresh; only its contents stay.
    state_ = State::Command;
    pending_ = Pending{};
    session_open_ = false;
    session_claim_ = 0;
    command_claim_ = 0;
    reply_out_for_.reset();
    last_tid_.reset();
    held_.clear();
    // A SendObjectInfo answered before the replug does not pair with a SendObject after it.
    object_awaiting_data_.reset();
    plug();
}

// The bool is receives_data, true only for SendObjectInfo and SendObject; it makes on_command
// collect a data phase before running them. set_operation can replace any entry afterwards.
void SimPhone::install_operations() {
    operations_[OP_OPEN_SESSION] = {false, [this](const PhoneRequest& r) {
                                        if (session_open_)
                                            return PhoneReply::rc(RC_SESSION_ALREADY_OPEN);
                                        // A session id of 0 is refused, and so is a missing first
                                        // parameter, which param() reads as 0.
                                        if (r.param(0) == 0)
                                            return PhoneReply::rc(RC_INVALID_PARAMETER);
                                        session_open_ = true;
                                        return PhoneReply::rc(RC_OK);
                                    }};
    operations_[OP_CLOSE_SESSION] = {false, [this](const PhoneRequest&) {
                                         if (!session_open_)
                                             return PhoneReply::rc(RC_SESSION_NOT_OPEN);
                                         session_open_ = false;
                                         // Forgetting which claim opened the session keeps the
                                         // next OpenSession, on any link, from counting as a
                                         // nested one.
                                         session_claim_ = 0;
                                         return PhoneReply::rc(RC_OK);
                                     }};
    operations_[OP_GET_STORAGE_IDS] = {
        false, [this](const PhoneRequest&) {
            return PhoneReply::with_data(u32_array(store_.storages()));
        }};
    operations_[OP_GET_OBJECT_HANDLES] = {
        false, [this](const PhoneRequest& r) { return get_object_handles(r); }};
    operations_[OP_GET_OBJECT_INFO] = {
        false, [this](const PhoneRequest& r) { return get_object_info(r); }};
    operations_[OP_GET_OBJECT_PROP_LIST] = {
        false, [this](const PhoneRequest& r) { return get_object_prop_list(r); }};
    operations_[OP_GET_OBJECT] = {false, [this](const PhoneRequest& r) { return get_object(r); }};
    operations_[OP_SEND_OBJECT_INFO] = {
        true, [this](const PhoneRequest& r) { return send_object_info(r); }};
    operations_[OP_SEND_OBJECT] = {true, [this](const PhoneRequest& r) { return send_object(r); }};
}

// ---------------------------------------------------------------------------
// Test controls.

void SimPhone::locked(const std::function<void(PhoneStore&)>& change) {
    // Runs under the device mutex, the same lock held while the phone answers the host, so the
    // change cannot interleave with a handler.
    std::lock_guard lock(device_->mutex());
    change(store_);
}

void SimPhone::set_operation(uint16_t code, PhoneOperation operation) {
    std::lock_guard lock(device_->mutex());
    operations_[code] = std::move(operation);
}

// Returns a copy, so a test can wrap the old handler and install the wrapper through
// set_operation.
std::optional<PhoneOperation> SimPhone::operation(uint16_t code) const {
    std::lock_guard lock(device_->mutex());
    auto it = operations_.find(code);
    if (it == operations_.end()) return std::nullopt;
    return it->second;
}

void SimPhone::add_command_hook(std::function<void(const PhoneRequest&)> hook) {
    std::lock_guard lock(device_->mutex());
    command_hooks_.push_back(std::move(hook));
}

std::optional<bool> SimPhone::in_transaction() const {
    // try_to_lock: a caller polling from another thread gets nullopt instead of blocking while the
    // phone answers.
    std::unique_lock lock(device_->mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    // A link that went away leaves the reply to its CloseSession unread;
    // that ends no transaction of anyone's.
    if (!session_open_) return false;
    // Under way means a data phase or its zero-length packet is still due, a late reply is held,
    // or bulk IN has bytes the host has not read.
    return state_ != State::Command || !held_.empty() || device_->unread_in(config_.bulk_in) > 0;
}

void SimPhone::inject(Fault fault) {
    std::lock_guard lock(device_->mutex());
    // Waits in faults_ until take_faults matches it to a command.
    faults_.push_back(std::move(fault));
}

void SimPhone::clear_faults() {
    std::lock_guard lock(device_->mutex());
    faults_.clear();
}

void SimPhone::send_event(uint16_t code, const std::vector<uint32_t>& params) {
    // Events go out with transaction id 0.
    send_interrupt(container(KIND_EVENT, code, 0, params));
}

void SimPhone::send_interrupt(std::vector<uint8_t> raw) {
    device_->push_in(config_.interrupt_in, InWrite::of(std::move(raw)));
}

void SimPhone::queue_stale(std::vector<uint8_t> bytes) {
    // Goes straight onto bulk IN. The first command is still not charged with it: command_claim_
    // starts at 0, so the first claim counts as a new link.
    device_->push_in(config_.bulk_in, InWrite::of(std::move(bytes)));
}

// Keeps the original order. on_command calls this after check_command, so a released reply never
// counts as unread against the command that freed it.
void SimPhone::release_late_locked() {
    for (InWrite& w : held_) device_->push_in(config_.bulk_in, std::move(w));
    held_.clear();
}

void SimPhone::unplug() {
    device_->unplug();
}

std::vector<CommandRecord> SimPhone::commands() const {
    // Copied under the lock, so the caller gets a stable snapshot.
    std::lock_guard lock(device_->mutex());
    return commands_;
}

std::vector<uint16_t> SimPhone::codes() const {
    std::lock_guard lock(device_->mutex());
    std::vector<uint16_t> out;
    for (const CommandRecord& c : commands_) out.push_back(c.code);
    return out;
}

std::vector<PhoneRequest> SimPhone::data_phases() const {
    std::lock_guard lock(device_->mutex());
    return data_phases_;
}

std::vector<std::string> SimPhone::violations() const {
    std::lock_guard lock(device_->mutex());
    return violations_;
}

std::vector<std::string> SimPhone::take_violations() {
    std::lock_guard lock(device_->mutex());
    // Leaves violations_ empty, so the destructor has nothing to report for what was taken.
    return std::exchange(violations_, {});
}

void SimPhone::skip_protocol_check(std::string why) {
    std::lock_guard lock(device_->mutex());
    // The destructor checks only that a reason is set, not what it says.
    check_skipped_ = std::move(why);
}

bool SimPhone::session_open() const {
    std::lock_guard lock(device_->mutex());
    return session_open_;
}

// Takes no lock: callers already hold the device mutex, as handlers and hooks do.
void SimPhone::violation(std::string what) {
    violations_.push_back(std::move(what));
}

// Returns copies of every fault matching `code` (op 0 matches all) and spends one use of each. A
// fault with times 2 applies to the next two matching commands and is then erased; times -1 never
// reaches 0 and stays until clear_faults.
std::vector<Fault> SimPhone::take_faults(uint16_t code) {
    std::vector<Fault> out;
    for (Fault& f : faults_) {
        if (f.times == 0 || (f.op != 0 && f.op != code)) continue;
        out.push_back(f);
        if (f.times > 0) --f.times;
    }
    std::erase_if(faults_, [](const Fault& f) { return f.times == 0; });
    return out;
}

// ---------------------------------------------------------------------------
// The host's containers.

OutOutcome SimPhone::on_out(uint8_t address, std::span<const uint8_t> bytes) {
    // OUT transfers to any endpoint but bulk_out stall; otherwise state_ decides how the bytes are
    // read.
    if (address != config_.bulk_out) return OutOutcome::Stall;
    switch (state_) {
        case State::Command:
            return on_command(bytes);
        case State::Data:
            return on_data(bytes);
        // The data phase filled its length exactly on a packet boundary. Anything but an empty
        // transfer is a breach: the phase is finished, its reply emitted, and the bytes are then
        // parsed as the next command.
        case State::Zlp:
            if (bytes.empty()) {
                finish_data();
                return OutOutcome::Accept;
            }
            violation("no zero-length packet after a data phase that ends on a packet boundary");
            finish_data();
            return on_command(bytes);
    }
    return OutOutcome::Stall;
}

OutOutcome SimPhone::on_command(std::span<const uint8_t> bytes) {
    // Recorded only; the transfer is accepted, not stalled.
    if (bytes.empty()) {
        violation("zero-length packet outside a data phase");
        return OutOutcome::Accept;
    }
    std::optional<Header> header = parse_header(bytes);
    // A malformed command is recorded and swallowed: no reply goes out and its tid is never
    // checked.
    if (!header || header->kind != KIND_COMMAND) {
        violation(strf("malformed command container of %zu bytes", bytes.size()));
        return OutOutcome::Accept;
    }
    // A wrong length is only noted. Every whole 4-byte word after the 12-byte header still becomes
    // a parameter, so a 24-byte transfer gives 3.
    if (header->length != bytes.size()) {
        violation(
            strf("command length field %u in a %zu-byte transfer", header->length, bytes.size()));
    }
    PhoneRequest request;
    request.code = header->code;
    request.tid = header->tid;
    Unpacker params(bytes.subspan(12));
    while (params.left() >= 4) request.params.push_back(*params.u32());

    // Faults are spent even on commands withheld, stalled or unplugged here. Those three return
    // before recording, so they leave no trace in commands() or in the checks.
    std::vector<Fault> faults = take_faults(request.code);
    if (has(faults, FaultKind::WithholdCommand)) return OutOutcome::Withhold;
    if (has(faults, FaultKind::StallOut)) return OutOutcome::Stall;
    if (has(faults, FaultKind::Unplug)) {
        device_->unplug();
        return OutOutcome::Accept;
    }

    // Order: record, check against the previous command, release held late replies, run hooks,
    // then answer. Hooks therefore see the command before any handler and may change the store it
    // is answered from.
    commands_.push_back({request.code, request.tid, request.params});
    check_command(request);
    release_late_locked();
    for (const auto& hook : command_hooks_) hook(request);

    // Refused commands get SessionNotOpen through emit, so their faults still shape that reply. A
    // data-taking command refused here leaves state_ at Command, and any data the host sends next
    // is parsed as a command.
    if (!session_open_ && request.code != OP_OPEN_SESSION && request.code != OP_CLOSE_SESSION &&
        request.code != OP_GET_DEVICE_INFO) {
        violation(strf("op 0x%04x outside a session", request.code));
        emit(request, PhoneReply::rc(RC_SESSION_NOT_OPEN), faults);
        return OutOutcome::Accept;
    }
    auto op = operations_.find(request.code);
    // The faults wait in pending_ with the request; the reply comes only from finish_data once the
    // data phase ends.
    if (op != operations_.end() && op->second.receives_data) {
        pending_ = Pending{request, faults, 0, {}};
        pending_.request.has_data = true;
        state_ = State::Data;
        return OutOutcome::Accept;
    }
    dispatch(request, faults);
    return OutOutcome::Accept;
}

void SimPhone::check_command(const PhoneRequest& r) {
    // `claim` counts the interface claims seen on the device; a change since the last command
    // means a new link is talking.
    const size_t claim = claims();
    const bool new_link = claim != command_claim_;
    // A new link starts its ids again with its OpenSession.
    const bool restart = r.code == OP_OPEN_SESSION && (!session_open_ || new_link);
    if (last_tid_ && r.tid <= *last_tid_ && !restart) {
        violation(strf("transaction id %u after %u", r.tid, *last_tid_));
    }
    // A new link may find what an earlier one left unread; its own commands
    // come one after the other.
    if (reply_out_for_ && !new_link && device_->unread_in(config_.bulk_in) > 0) {
        violation(strf("op 0x%04x sent while the reply to op 0x%04x lay unread", r.code,
                       *reply_out_for_));
    }
    // OpenSession from another claim while a session is open is allowed; only a repeat from the
    // claim whose OpenSession succeeded is a breach.
    if (r.code == OP_OPEN_SESSION && session_open_ && session_claim_ == claim) {
        violation("OpenSession inside the session this link opened");
    }
    if (r.code == OP_DELETE_OBJECT && (r.param(0) == 0 || r.param(0) == 0xFFFFFFFF)) {
        violation(strf("DeleteObject of handle 0x%08x", r.param(0)));
    }
    // Updated even after a breach, so one bad tid is reported once and the next command is judged
    // against it. emit sets reply_out_for_ again only when the new reply goes out whole.
    last_tid_ = r.tid;
    command_claim_ = claim;
    reply_out_for_.reset();
}

// Counts lifecycle entries that start with "claim ", so the count only grows on one device.
size_t SimPhone::claims() const {
    size_t n = 0;
    for (const std::string& step : device_->lifecycle())
        if (step.starts_with("claim ")) ++n;
    return n;
}

OutOutcome SimPhone::on_data(std::span<const uint8_t> bytes) {
    // Never completing the transfer leaves pending_ intact, so the phone stays in Data.
    if (has(pending_.faults, FaultKind::WithholdData)) return OutOutcome::Withhold;
    const Fault* cut = nullptr;
    if ((has(pending_.faults, FaultKind::UnplugMidData, &cut) ||
         has(pending_.faults, FaultKind::ReplugMidData, &cut)) &&
        pending_.received + bytes.size() > cut->value) {
        if (cut->kind == FaultKind::ReplugMidData) {
            replug_locked();
        } else {
            device_->unplug();
        }
        return OutOutcome::Accept;
    }
    PhoneRequest& r = pending_.request;
    std::span<const uint8_t> payload = bytes;
    // Only the first packet carries the 12-byte header, whose code and tid must match the command.
    // With no parsable header the length field counts as 0, so below any data is reported as
    // overlong and ends the phase.
    if (pending_.received == 0) {
        std::optional<Header> h = parse_header(bytes);
        if (!h || h->kind != KIND_DATA || h->code != r.code || h->tid != r.tid) {
            violation(
                strf("bad data container header for op 0x%04x (%zu bytes)", r.code, bytes.size()));
        }
        r.data_length_field = h ? h->length : 0;
        payload = bytes.size() >= 12 ? bytes.subspan(12) : std::span<const uint8_t>();
    }
    // received counts container bytes, header included, to compare with the length field;
    // data_size counts the payload only.
    pending_.received += bytes.size();
    r.data_size += payload.size();
    if (config_.hash_data) pending_.hash.feed(payload);
    // Once the payload passes keep_data, the kept bytes are freed and data_kept stays false for
    // the rest of the phase. With keep_data 100 and 60-byte payloads, the first is kept and the
    // second (total 120) drops everything.
    if (r.data_kept) {
        if (r.data_size <= config_.keep_data) {
            r.data.insert(r.data.end(), payload.begin(), payload.end());
        } else {
            r.data_kept = false;
            r.data.clear();
            r.data.shrink_to_fit();
        }
    }

    // A short or empty packet always ends the phase. With 512-byte packets and length 1024, the
    // second full packet reaches the length and moves to Zlp. With length 1036, the 12-byte third
    // packet ends it. A length of 0xFFFFFFFF leaves the end to a short packet alone.
    const bool short_packet = bytes.empty() || bytes.size() % config_.bulk_packet != 0;
    const bool known = r.data_length_field != 0xFFFFFFFF;
    bool ended = short_packet;
    bool needs_zlp = false;
    if (known) {
        if (pending_.received > r.data_length_field) {
            violation(strf("data phase of %" PRIu64 " bytes after a length field of %u",
                           pending_.received, r.data_length_field));
            ended = true;
        } else if (pending_.received == r.data_length_field) {
            ended = true;
            needs_zlp = !short_packet;
        } else if (short_packet) {
            violation(strf("data phase ended after %" PRIu64 " of %u bytes", pending_.received,
                           r.data_length_field));
        }
    }
    if (ended) {
        if (needs_zlp) {
            state_ = State::Zlp;
        } else {
            finish_data();
        }
    }
    return OutOutcome::Accept;
}

void SimPhone::finish_data() {
    // state_ and pending_ are reset before dispatch, so the handler runs on a phone ready for the
    // next command. data_phases_ keeps size and hash even when the bytes were dropped.
    state_ = State::Command;
    PhoneRequest request = std::move(pending_.request);
    request.data_hash = pending_.hash.value();
    std::vector<Fault> faults = std::move(pending_.faults);
    pending_ = Pending{};
    data_phases_.push_back(request);
    dispatch(request, faults);
}

void SimPhone::dispatch(const PhoneRequest& request, const std::vector<Fault>& faults) {
    const Fault* respond = nullptr;
    // Respond replaces the handler's answer and the operation never runs; a SendObject answered
    // this way stores nothing.
    if (has(faults, FaultKind::Respond, &respond)) {
        emit(request, PhoneReply::rc(respond->code), faults);
        return;
    }
    auto op = operations_.find(request.code);
    if (op == operations_.end()) {
        emit(request, PhoneReply::rc(RC_OPERATION_NOT_SUPPORTED), faults);
        return;
    }
    emit(request, op->second.run(request), faults);
}

void SimPhone::emit(const PhoneRequest& request, PhoneReply reply,
                    const std::vector<Fault>& faults) {
    // Precedence of the reply-shaping faults: StallIn first, then RawReply, then WithholdReply,
    // else the normal data and response.
    std::vector<InWrite> writes;
    if (has(faults, FaultKind::ZlpBeforeReply)) writes.push_back(InWrite{});
    const Fault* f = nullptr;
    if (has(faults, FaultKind::StallIn)) {
        InWrite stall;
        stall.stall = true;
        writes.push_back(std::move(stall));
    } else if (has(faults, FaultKind::RawReply, &f)) {
        writes.push_back(InWrite::of(f->bytes));
    } else if (!has(faults, FaultKind::WithholdReply)) {
        std::vector<uint8_t> response =
            container(KIND_RESPONSE, reply.code, request.tid, reply.params);
        if (reply.data) {
            // Header plus pieces, pinned at 0xFFFFFFFF when it would not fit, the value on_data
            // treats as unknown length: 100 bytes of pieces give 112.
            uint64_t size = 0;
            for (const Piece& p : *reply.data) size += p.length;
            uint32_t length =
                size + 12 > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<uint32_t>(size + 12);
            if (has(faults, FaultKind::DataLength, &f)) length = static_cast<uint32_t>(f->value);
            InWrite data;
            data.pieces.push_back(Piece::copy_of(data_header(length, request.code, request.tid)));
            // Truncation trims from the front while the header keeps the full length: pieces of
            // 300 and 300 with value 400 go out as 300 and 100.
            uint64_t budget = has(faults, FaultKind::TruncateData, &f) ? f->value : size;
            for (Piece p : *reply.data) {
                if (budget == 0) break;
                p.length = std::min(p.length, budget);
                budget -= p.length;
                data.pieces.push_back(std::move(p));
            }
            data.zlp = !has(faults, FaultKind::NoZlp);
            // The response is appended to the data write, so both reach the host in one transfer.
            if (has(faults, FaultKind::DataWithResponse)) {
                data.pieces.push_back(Piece::copy_of(std::move(response)));
                writes.push_back(std::move(data));
            } else {
                writes.push_back(std::move(data));
                if (has(faults, FaultKind::ZlpBeforeResponse)) writes.push_back(InWrite{});
                writes.push_back(InWrite::of(std::move(response)));
            }
        } else {
            writes.push_back(InWrite::of(std::move(response)));
        }
    }
    // Every write is parked, zero-length packets and stalls included, until the next command's
    // on_command releases it; reply_out_for_ stays clear.
    if (has(faults, FaultKind::LateReply)) {
        for (InWrite& w : writes) held_.push_back(std::move(w));
        return;
    }
    for (InWrite& w : writes) device_->push_in(config_.bulk_in, std::move(w));
    // Only a reply that went out whole binds the host to read it; one an
    // injected fault cut or bent may rightly be given up on.
    const bool whole = std::all_of(faults.begin(), faults.end(), [](const Fault& fault) {
        return fault.kind == FaultKind::Respond;
    });
    // Any fault other than Respond, even one that changed nothing here, leaves reply_out_for_
    // clear and session_claim_ as it was.
    if (!whole) return;
    reply_out_for_ = request.code;
    // Records the claim count at the moment OpenSession succeeds, so check_command can tell a
    // nested OpenSession from one on a new link.
    if (request.code == OP_OPEN_SESSION && reply.code == RC_OK) session_claim_ = claims();
}

// ---------------------------------------------------------------------------
// Operations.

PhoneReply SimPhone::get_object_handles(const PhoneRequest& r) const {
    // param(1) is not read. A storage of 0xFFFFFFFF is passed on unchecked, and a parent of 0 or
    // ROOT_PARENT is not looked up.
    uint32_t storage = r.param(0);
    uint32_t parent = r.param(2);
    if (storage != 0xFFFFFFFF) {
        auto ids = store_.storages();
        if (std::find(ids.begin(), ids.end(), storage) == ids.end()) {
            return PhoneReply::rc(RC_INVALID_STORAGE_ID);
        }
    }
    if (parent != 0 && parent != ROOT_PARENT) {
        const PhoneObject* p = store_.find(parent);
        if (!p) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
        if (!p->is_dir()) return PhoneReply::rc(RC_INVALID_PARENT_OBJECT);
    }
    return PhoneReply::with_data(u32_array(store_.children(storage, parent)));
}

PhoneReply SimPhone::get_object_info(const PhoneRequest& r) const {
    const PhoneObject* o = store_.find(r.param(0));
    if (!o) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
    Packer p;
    // ObjectInfo order: storage, format, protection 0, then the size clamped to 0xFFFFFFFF from 4
    // GiB up.
    p.u32(o->storage).u16(o->format).u16(0);
    p.u32(o->size > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<uint32_t>(o->size));
    p.u16(0);  // no thumbnail
    for (int i = 0; i < 6; ++i) p.u32(0);
    // Association type 1 marks directories; next come file name, empty capture date, modification
    // date and empty keywords.
    p.u32(o->parent).u16(o->is_dir() ? 1 : 0).u32(0).u32(0);
    p.str(o->name).str("").str(o->modified).str("");
    return PhoneReply::with_data(p.take());
}

PhoneReply SimPhone::get_object_prop_list(const PhoneRequest& r) const {
    const uint32_t handle = r.param(0);
    const uint32_t prop = r.param(2);
    const uint32_t group = r.param(3);
    const uint32_t depth = r.param(4);
    // Group specification is refused. Depth 0 serves the handle itself, or every object for
    // 0xFFFFFFFF; depth 1 serves children across all storages, with handle 0 meaning the root.
    if (group != 0) return PhoneReply::rc(RC_SPECIFICATION_BY_GROUP_UNSUPPORTED);

    std::vector<uint32_t> objects;
    if (depth == 0) {
        if (handle == 0xFFFFFFFF) {
            objects = store_.all();
        } else if (store_.find(handle)) {
            objects = {handle};
        } else {
            return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
        }
    } else if (depth == 1) {
        if (handle != 0 && !store_.find(handle)) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
        objects = store_.children(0xFFFFFFFF, handle == 0 ? ROOT_PARENT : handle);
    } else {
        return PhoneReply::rc(RC_INVALID_PARAMETER);
    }

    static constexpr uint16_t KNOWN[] = {PROP_STORAGE_ID,    PROP_OBJECT_FORMAT,
                                         PROP_OBJECT_SIZE,   PROP_OBJECT_FILE_NAME,
                                         PROP_DATE_MODIFIED, PROP_PARENT_OBJECT};
    std::vector<uint16_t> props;
    // 0xFFFFFFFF asks for all six known properties; any other code outside KNOWN is refused.
    if (prop == 0xFFFFFFFF) {
        props.assign(std::begin(KNOWN), std::end(KNOWN));
    } else if (std::find(std::begin(KNOWN), std::end(KNOWN), prop) != std::end(KNOWN)) {
        props = {static_cast<uint16_t>(prop)};
    } else {
        return PhoneReply::rc(RC_INVALID_OBJECT_PROP_CODE);
    }

    Packer p;
    // The element count comes first: 3 objects with all six properties give 18 elements, each a
    // handle, a property code, a DataType and a value.
    p.u32(static_cast<uint32_t>(objects.size() * props.size()));
    for (uint32_t h : objects) {
        const PhoneObject& o = *store_.find(h);
        for (uint16_t code : props) {
            p.u32(h).u16(code);
            pack_prop_value(p, o, code);
        }
    }
    return PhoneReply::with_data(p.take());
}

PhoneReply SimPhone::get_object(const PhoneRequest& r) const {
    const PhoneObject* o = store_.find(r.param(0));
    if (!o) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
    // Directories are refused with the same code as a missing handle.
    if (o->is_dir()) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
    PhoneReply reply;
    // Stored content is served as a view; without content, bytes are generated up to o->size, so
    // large objects need nothing stored.
    reply.data = std::vector<Piece>{o->content ? Piece::view(o->content, 0, o->content->size())
                                               : Piece::generated(pattern_fill, 0, o->size)};
    return reply;
}

PhoneReply SimPhone::send_object_info(const PhoneRequest& r) {
    // Storage 0 picks the first storage. A parent other than 0 or ROOT_PARENT must be an existing
    // directory.
    uint32_t storage = r.param(0) == 0 ? store_.storages().front() : r.param(0);
    uint32_t parent = r.param(1);
    if (parent != ROOT_PARENT && parent != 0) {
        const PhoneObject* p = store_.find(parent);
        if (!p || !p->is_dir()) return PhoneReply::rc(RC_INVALID_PARENT_OBJECT);
    }
    // Reads the host's ObjectInfo dataset: storage skipped, format, protection skipped, 32-bit
    // size, then 40 bytes skipped to reach the file name at offset 52. Any short read, or an empty
    // name, refuses the request.
    Unpacker in(r.data);
    in.skip(4);
    auto format = in.u16();
    in.skip(2);
    auto size = in.u32();
    bool skipped = in.skip(52 - 12);
    auto name = in.str();
    if (!format || !size || !skipped || !name || name->empty()) {
        return PhoneReply::rc(RC_INVALID_PARAMETER);
    }
    PhoneObject o;
    o.storage = storage;
    // ROOT_PARENT is stored as 0, but the reply echoes the parent as sent.
    o.parent = parent == ROOT_PARENT ? 0 : parent;
    o.name = *name;
    o.format = *format;
    o.size = *size;
    o.content = std::make_shared<const std::vector<uint8_t>>();
    uint32_t handle = store_.add(std::move(o));
    // A new SendObjectInfo drops any object still waiting. A folder never waits, so a SendObject
    // right after one is refused.
    object_awaiting_data_.reset();
    if (*format != FORMAT_ASSOCIATION) object_awaiting_data_ = handle;
    PhoneReply reply;
    reply.params = {storage, parent, handle};
    return reply;
}

PhoneReply SimPhone::send_object(const PhoneRequest& r) {
    if (!object_awaiting_data_) return PhoneReply::rc(RC_NO_VALID_OBJECT_INFO);
    PhoneObject* o = store_.find(*object_awaiting_data_);
    // The waiting handle is spent on every attempt, even when the object has left the store
    // meanwhile.
    object_awaiting_data_.reset();
    if (!o) return PhoneReply::rc(RC_NO_VALID_OBJECT_INFO);
    // The size is the payload actually received, not the size SendObjectInfo declared.
    o->size = r.data_size;
    // Too large to keep: only its size and hash are known (see data_phases).
    o->content = r.data_kept ? std::make_shared<const std::vector<uint8_t>>(r.data) : nullptr;
    return PhoneReply::rc(RC_OK);
}

}  // namespace korvel_testing
