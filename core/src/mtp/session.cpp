/*
 * Runs MtpSession's transactions over its transport and keeps what the session learns about the
 * phone. transact_with_timeout and data_out pass each transaction through note_change, which
 * counts failed change commands in a shared counter and records handles deleted with an OK answer.
 * command turns any non-OK response into an error, while prop_list turns every failure into none.
 * The rest set the working storage and move the partial-read ladder.
 */
#include "mtp/session.hpp"

#include "mtp/codes.hpp"
#include "mtp/variables.hpp"

namespace korvel_core::mtp {

// The return after the switch covers a value outside the four enumerators, such as one cast from a
// stray byte.
const char* partial_support_name(PartialSupport value) {
    switch (value) {
        case PartialSupport::Unknown:
            return "Unknown";
        case PartialSupport::Offset64:
            return "Offset64";
        case PartialSupport::Offset32:
            return "Offset32";
        case PartialSupport::Unsupported:
            return "Unsupported";
    }
    return "Unknown";
}

// transact and command both come through here, so every change they send reaches note_change. A
// transport failure passes code 0, which note_change ignores because `sent` is then false.
Result<Transaction> MtpSession::transact_with_timeout(uint16_t op,
                                                      const std::vector<uint32_t>& params,
                                                      bool expect_data,
                                                      std::chrono::milliseconds timeout) {
    Result<Transaction> t = link_->transact(op, params, expect_data, timeout);
    note_change(op, params, t.ok(), t.ok() ? t->code : 0);
    return t;
}

Result<Transaction> MtpSession::transact(uint16_t op, const std::vector<uint32_t>& params,
                                         bool expect_data) {
    return transact_with_timeout(op, params, expect_data, object_timing::TRANSACTION);
}

Result<std::vector<uint8_t>> MtpSession::command(uint16_t op, const std::vector<uint32_t>& params,
                                                 bool expect_data) {
    Transaction t = KTRY(transact(op, params, expect_data));
    if (t.code != rc::OK) {
        // The error keeps the bare codes every caller and reader expects;
        // the debug line says what they stand for.
        debug_log(operation_text(op) + " → " + response_text(t.code), env());
        return errorf("op 0x%04x → MTP response 0x%04x", op, t.code);
    }
    return std::move(t.data);
}

// Goes straight to the link without note_change, so nothing sent here is counted or recorded.
Result<DataIn> MtpSession::data_in(uint16_t op, const std::vector<uint32_t>& params,
                                   const ByteSink& sink, WriteBehind* carry) {
    return link_->data_in(op, params, sink, carry);
}

Result<ResponseParams> MtpSession::data_out(uint16_t op, const std::vector<uint32_t>& params,
                                            const Payload& payload) {
    Result<ResponseParams> r = link_->data_out(op, params, payload);
    note_change(op, params, r.ok(), r.ok() ? r->code : 0);
    return r;
}

// Only the five change operations below are noted. A refusal or a lost answer bumps the shared
// failure count that dependent caches watch.
void MtpSession::note_change(uint16_t op, const std::vector<uint32_t>& params, bool sent,
                             uint16_t code) {
    switch (op) {
        case op::DeleteObject:
        case op::MoveObject:
        case op::SetObjectPropValue:
        case op::SendObjectInfo:
        case op::SendObject:
            break;
        default:
            return;
    }
    if (!sent || code != rc::OK) {
        ++*change_failures_;
        return;
    }
    // DeleteObject's first parameter is the handle, as delete_object sends it ({handle, 0}).
    if (op == op::DeleteObject && !params.empty()) gone_.note(params[0]);
}

bool is_deletable_handle(uint32_t handle) {
    return handle != 0 && handle != ALL_OBJECTS;
}

Status MtpSession::delete_object(uint32_t handle) {
    // Checked before is_deletable_handle so the all-objects case gets its own message; the handle
    // 0 then fails the general check.
    if (handle == ALL_OBJECTS) return Error("refusing to delete the storage root");
    if (!is_deletable_handle(handle)) return errorf("refusing to delete object 0x%08x", handle);
    KTRY(command(op::DeleteObject, {handle, 0}, false));
    return {};
}

bool MtpSession::link_gone() {
    return link_->gone();
}

uint64_t MtpSession::commands_sent() {
    return link_->commands_sent();
}

std::optional<PropMap> MtpSession::prop_list(uint32_t handle, uint16_t prop, uint32_t depth) {
    // Parameters follow GetObjectPropList: handle, format 0 (any), property, group 0, depth. The
    // longer PROP_LIST timeout (60 s against 5 s) leaves time for whole-device lists.
    auto t = transact_with_timeout(op::GetObjectPropList, {handle, 0, prop, 0, depth}, true,
                                   object_timing::PROP_LIST);
    if (!t.ok()) {
        debug_log(strf("GetObjectPropList(0x%08x, 0x%04x, depth %u): %s", handle, prop, depth,
                       t.error().alt().c_str()),
                  env());
        return std::nullopt;
    }
    if (t->code != rc::OK) {
        debug_log(strf("GetObjectPropList(0x%08x, 0x%04x, depth %u) → 0x%04x", handle, prop, depth,
                       t->code),
                  env());
        return std::nullopt;
    }
    // An unparseable answer is logged, and whatever parse_prop_list gave is returned.
    auto map = parse_prop_list(t->data);
    if (!map) {
        debug_log(strf("GetObjectPropList(0x%08x, 0x%04x): unparseable %zu bytes", handle, prop,
                       t->data.size()),
                  env());
    }
    return map;
}

void MtpSession::refresh_storage() {
    // A failed command and an empty list are both retried. With five failures it sleeps four
    // times, 300 ms each, 1.2 s in all, and never after the last attempt.
    for (int attempt = 1; attempt <= object_timing::STORAGE_ATTEMPTS; ++attempt) {
        auto data = command(op::GetStorageIDs, {}, true);
        if (data.ok()) {
            std::vector<uint32_t> ids = parse_u32_array(*data);
            if (!ids.empty()) {
                storage_ = ids.front();
                return;
            }
        }
        if (attempt < object_timing::STORAGE_ATTEMPTS)
            platform_.clock->sleep_for(object_timing::STORAGE_RETRY_SLEEP);
    }
}

void MtpSession::partial_works() {
    // Only Unknown moves up, so a step down taken earlier is kept.
    if (partial_ == PartialSupport::Unknown) partial_ = PartialSupport::Offset64;
}

PartialSupport MtpSession::step_down_partial() {
    // Offset32 steps to Unsupported; Unknown and Offset64 step to Offset32.
    partial_ = partial_ == PartialSupport::Offset32 ? PartialSupport::Unsupported
                                                    : PartialSupport::Offset32;
    return partial_;
}

}  // namespace korvel_core::mtp
