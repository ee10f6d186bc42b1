// One MTP session with one phone: the transport it runs on (transport.hpp;
// the USB link numbers the transactions), the transaction wrappers that judge
// the phone's answers, the storage every operation works in, and what this
// session has learned about the phone (which partial read it takes, whether
// it answers folder property lists, whether it renames uploads). All of it
// lasts exactly as long as the session: handles and quirks are only sure
// within one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "lib/error.hpp"
#include "mtp/datasets.hpp"
#include "mtp/gone_objects.hpp"
#include "mtp/platform.hpp"
#include "mtp/transport.hpp"

namespace korvel_core::mtp {

// Handles that DeleteObject must never be sent: 0xFFFFFFFF asks the phone to
// delete every object, and 0 names no object (some phones take it as the
// root).
bool is_deletable_handle(uint32_t handle);

// Which partial-read operation the phone takes.
enum class PartialSupport : uint8_t { Unknown = 0, Offset64 = 1, Offset32 = 2, Unsupported = 3 };
const char* partial_support_name(PartialSupport value);

namespace object_timing {
using std::chrono::milliseconds;
inline constexpr milliseconds TRANSACTION{5000};
inline constexpr milliseconds PROP_LIST{60000};
inline constexpr int STORAGE_ATTEMPTS = 5;
inline constexpr milliseconds STORAGE_RETRY_SLEEP{300};
// From this many objects on, a folder is listed with four property lists
// instead of one ObjectInfo per object.
inline constexpr size_t PROP_LIST_MIN_CHILDREN = 32;
}  // namespace object_timing

// Used by one thread at a time (the MTP backend's device-map lock); it has no
// lock of its own.
class MtpSession {
  public:
    // `number` tells this opening of the phone from the others of the process.
    MtpSession(std::unique_ptr<Transport> link, const Platform& platform, uint64_t number = 0)
        : link_(std::move(link)), platform_(platform), number_(number) {}
    MtpSession(MtpSession&&) = default;
    MtpSession& operator=(MtpSession&&) = default;

    // Transactions. `command` fails unless the phone answers OK; the others
    // give the response code for the caller to judge.
    Result<Transaction> transact_with_timeout(uint16_t op, const std::vector<uint32_t>& params,
                                              bool expect_data, std::chrono::milliseconds timeout);
    Result<Transaction> transact(uint16_t op, const std::vector<uint32_t>& params,
                                 bool expect_data);
    Result<std::vector<uint8_t>> command(uint16_t op, const std::vector<uint32_t>& params,
                                         bool expect_data);
    // A data-in transaction streamed into `sink`: the response code, and
    // how many bytes of the data phase went to the sink. `carry` is for a
    // download in pieces (see `UsbLink::stream_in`); a link that writes in
    // line first waits for what it holds.
    Result<DataIn> data_in(uint16_t op, const std::vector<uint32_t>& params, const ByteSink& sink,
                           WriteBehind* carry = nullptr);
    Result<ResponseParams> data_out(uint16_t op, const std::vector<uint32_t>& params,
                                    const Payload& payload);
    // The one way DeleteObject is sent: refuses the handles that name every
    // object or none (see is_deletable_handle).
    Status delete_object(uint32_t handle);
    // One property of `handle` (depth 0) or of its children (depth 1). None
    // when the phone refuses, fails or sends something unreadable: never an
    // error for the caller, who falls back to ObjectInfo.
    std::optional<PropMap> prop_list(uint32_t handle, uint16_t prop, uint32_t depth);

    // Whether the phone went away under this session, and how many commands
    // reached it so far (see Transport).
    bool link_gone();
    uint64_t commands_sent();

    // Sets the storage to the phone's first one, trying five times while the
    // phone has none to offer (a locked phone answers with an empty list).
    // After five failures the storage stays as it was.
    void refresh_storage();
    // The MTP StorageID every operation uses; 0 while none is known.
    uint32_t storage() const { return storage_; }

    // The partial-read ladder: Unknown → Offset64 once a 64-bit read worked,
    // Unknown/Offset64 → Offset32 → Unsupported on refusals. It never climbs.
    PartialSupport partial() const { return partial_; }
    void partial_works();
    PartialSupport step_down_partial();

    // The phone answered a depth-1 property list without any of the folder's
    // children: folders are listed by ObjectInfo for the rest of the session.
    bool child_lists_ignored() const { return child_lists_ignored_; }
    void ignore_child_lists() { child_lists_ignored_ = true; }

    // The phone refused to rename an upload once; new files then go straight
    // under their names for the rest of the session.
    bool renames_refused() const { return renames_refused_; }
    void refuse_renames() { renames_refused_ = true; }

    // True the first time in this session that `folder` is asked about: what
    // cut uploads left in a folder is mended once a session.
    bool first_look_at(uint32_t folder) { return looked_at_.insert(folder).second; }
    bool looked_at(uint32_t folder) const { return looked_at_.count(folder) > 0; }

    // The handles that name no object any more: those this session deleted
    // with an OK answer, and those the phone said it does not hold (see
    // GoneObjects).
    GoneObjects& gone() { return gone_; }
    // How many change commands got an answer other than OK, or none, after
    // which the phone's state is not known.
    uint64_t change_failures() const { return *change_failures_; }
    // The same count, for what must see it change (FolderCache).
    std::shared_ptr<const uint64_t> change_failure_count() const { return change_failures_; }

    // How many events about single objects had arrived from the phone when
    // this is read (DeviceEvents::arrived); 0 without a source of events.
    // Read just before a question is sent, it tells which events its answer
    // already covers (change_events.hpp).
    uint64_t events_arrived() const { return arrived_ ? arrived_->load() : 0; }
    void follow_events(std::shared_ptr<const std::atomic<uint64_t>> arrived) {
        arrived_ = std::move(arrived);
    }

    uint64_t number() const { return number_; }
    void set_number(uint64_t number) { number_ = number; }

    const Transport& link() const { return *link_; }
    const Platform& platform() const { return platform_; }
    const Environment& env() const { return *platform_.env; }

  private:
    // Notes what a change command did, whatever sent it.
    void note_change(uint16_t op, const std::vector<uint32_t>& params, bool sent, uint16_t code);

    std::unique_ptr<Transport> link_;
    Platform platform_;
    uint64_t number_ = 0;
    uint32_t storage_ = 0;
    PartialSupport partial_ = PartialSupport::Unknown;
    bool child_lists_ignored_ = false;
    bool renames_refused_ = false;
    std::unordered_set<uint32_t> looked_at_;
    GoneObjects gone_;
    // Shared so that the caches that depend on it follow the session when
    // it moves.
    std::shared_ptr<uint64_t> change_failures_ = std::make_shared<uint64_t>(0);
    std::shared_ptr<const std::atomic<uint64_t>> arrived_;
};

}  // namespace korvel_core::mtp
