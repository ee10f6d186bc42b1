#include "mtp/session.hpp"

#include "mtp/codes.hpp"
#include "mtp/file_source.hpp"
#include "mtp/write_behind.hpp"

namespace korvel_core::mtp {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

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

Result<Transaction> MtpSession::transact_with_timeout(uint16_t op,
                                                      const std::vector<uint32_t>& params,
                                                      bool expect_data,
                                                      std::chrono::milliseconds timeout) {
    return std::visit(
        Overloaded{[&](Link::Usb& usb) {
                       return usb.link->transact_with_timeout(op, params, expect_data, timeout);
                   },
                   [&](Link::Icc& shared) -> Result<Transaction> {
                       std::vector<uint8_t> data;
                       ByteSink collect = [&](std::span<const uint8_t> bytes) {
                           if (expect_data) data.insert(data.end(), bytes.begin(), bytes.end());
                           return Status();
                       };
                       ResponseParams r =
                           KTRY(shared.link->exchange(op, params, nullptr, collect, timeout));
                       return Transaction{r.code, std::move(data)};
                   }},
        link_.transport);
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

Result<DataIn> MtpSession::data_in(uint16_t op, const std::vector<uint32_t>& params,
                                   const ByteSink& sink, WriteBehind* carry) {
    return std::visit(
        Overloaded{[&](Link::Usb& usb) -> Result<DataIn> {
                       KTRY(usb.link->send_command(op, params));
                       RawResponse r = KTRY(usb.link->stream_in(sink, carry));
                       return DataIn{r.code, r.data_bytes};
                   },
                   [&](Link::Icc& shared) -> Result<DataIn> {
                       // In line, after whatever an earlier piece left to write.
                       if (carry) KTRY(carry->drain());
                       CountingWriter counter(sink);
                       ResponseParams r = KTRY(shared.link->exchange(
                           op, params, nullptr, counter.sink(), icc::bridge_timing::DATA_PHASE));
                       return DataIn{r.code, counter.count()};
                   }},
        link_.transport);
}

Result<ResponseParams> MtpSession::data_out(uint16_t op, const std::vector<uint32_t>& params,
                                            const Payload& payload) {
    return std::visit(
        Overloaded{[&](Link::Usb& usb) -> Result<ResponseParams> {
                       if (const auto* bytes = std::get_if<Payload::Bytes>(&payload.source))
                           return usb.link->data_out(op, params, bytes_source(bytes->data));
                       // Opened before the command goes out: a phone is
                       // never left waiting for a data phase that cannot come.
                       const Payload::File& file = std::get<Payload::File>(payload.source);
                       FileSource local = KTRY(FileSource::open(std::string(file.path), file.size));
                       return usb.link->data_out(op, params, local.source());
                   },
                   [&](Link::Icc& shared) {
                       // A data phase in reply to ours is not ours to keep.
                       ByteSink discard = [](std::span<const uint8_t>) { return Status(); };
                       return shared.link->exchange(op, params, &payload, discard,
                                                    icc::bridge_timing::DATA_PHASE);
                   }},
        link_.transport);
}

bool is_deletable_handle(uint32_t handle) {
    return handle != 0 && handle != 0xFFFFFFFF;
}

Status MtpSession::delete_object(uint32_t handle) {
    if (handle == 0xFFFFFFFF) return Error("refusing to delete the storage root");
    if (!is_deletable_handle(handle)) return errorf("refusing to delete object 0x%08x", handle);
    KTRY(command(op::DeleteObject, {handle, 0}, false));
    return {};
}

bool MtpSession::link_gone() {
    // The bridge's failures do not say whether the phone went away.
    return std::visit(Overloaded{[](Link::Usb& usb) { return usb.link->device_gone(); },
                                 [](Link::Icc&) { return false; }},
                      link_.transport);
}

uint64_t MtpSession::commands_sent() {
    return std::visit(Overloaded{[](Link::Usb& usb) { return usb.link->commands_sent(); },
                                 [](Link::Icc&) { return uint64_t{0}; }},
                      link_.transport);
}

std::optional<PropMap> MtpSession::prop_list(uint32_t handle, uint16_t prop, uint32_t depth) {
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
    auto map = parse_prop_list(t->data);
    if (!map) {
        debug_log(strf("GetObjectPropList(0x%08x, 0x%04x): unparseable %zu bytes", handle, prop,
                       t->data.size()),
                  env());
    }
    return map;
}

void MtpSession::refresh_storage() {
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
    if (partial_ == PartialSupport::Unknown) partial_ = PartialSupport::Offset64;
}

PartialSupport MtpSession::step_down_partial() {
    partial_ = partial_ == PartialSupport::Offset32 ? PartialSupport::Unsupported
                                                    : PartialSupport::Offset32;
    return partial_;
}

}  // namespace korvel_core::mtp
