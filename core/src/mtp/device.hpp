// One open MTP session with one phone, and the object layer on top of the
// link: transaction wrappers that check response codes, the storage choice,
// the path model (phone paths to object handles, with a cache) and folder
// listing. Opening the phone (connect) lives in connect.cpp; transfers,
// changes and the whole-phone search are further operations on the same
// record.
//
// An MtpDevice has no lock of its own: the MTP backend runs every operation
// under its device-map lock. Any failed operation makes the backend drop the
// whole record, so no cache here outlives an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lib/clock.hpp"
#include "lib/error.hpp"
#include "lib/model.hpp"
#include "mtp/bridge.hpp"
#include "mtp/datasets.hpp"
#include "mtp/events.hpp"
#include "mtp/platform.hpp"
#include "mtp/release.hpp"
#include "mtp/transport.hpp"

namespace korvel_core::mtp {

// The object handle of the storage root: the parent of top-level objects and
// the start of every path walk.
inline constexpr uint32_t ROOT_HANDLE = 0xFFFFFFFF;

// Present (whatever its value): list folders and build the search index from
// ObjectInfo alone, for phones whose property lists are broken.
inline constexpr const char* NO_PROP_LIST_VAR = "KORVEL_MTP_NO_PROP_LIST";

// Which partial-read operation the phone takes.
enum class PartialSupport : uint8_t { Unknown = 0, Offset64 = 1, Offset32 = 2, Unsupported = 3 };
const char* partial_support_name(PartialSupport value);

// The transport under an MtpDevice: the claimed USB interface, or the
// camera-daemon bridge (which this program never installs, so its links
// exist only in tests).
struct Link {
    struct Usb {
        std::unique_ptr<UsbLink> link;
    };
    struct Icc {
        std::unique_ptr<icc::IccLink> link;
    };
    std::variant<Usb, Icc> transport;
};

// The endpoints a link uses, from the claimed interface's descriptor order:
// the last bulk OUT, bulk IN and interrupt IN (phones that list a kind twice
// work with the last one).
struct LinkEndpoints {
    std::optional<usb::EndpointDescriptor> bulk_out, bulk_in, interrupt_in;
};
LinkEndpoints link_endpoints(const std::vector<usb::EndpointDescriptor>& endpoints);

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

class MtpDevice {
  public:
    // Opens the phone with this serial: finds it, claims its MTP interface
    // (escalating against other holders), opens the session, starts the
    // change-event listener and reads the storage. Raises the phone's change
    // counter by 1. On failure everything taken so far is released.
    static Result<MtpDevice> connect(const std::string& serial,
                                     std::shared_ptr<DeviceEvents> events,
                                     const Platform& platform);

    MtpDevice(Link opened, std::optional<release::Watch> watch, const Platform& on)
        : link(std::move(opened)), release(std::move(watch)), platform(on) {}
    MtpDevice(MtpDevice&&) = default;
    MtpDevice& operator=(MtpDevice&&) = default;

    // Transactions. `command` fails unless the phone answers OK; the others
    // give the response code for the caller to judge.
    Result<Transaction> transact_with_timeout(uint16_t op, const std::vector<uint32_t>& params,
                                              bool expect_data, std::chrono::milliseconds timeout);
    Result<Transaction> transact(uint16_t op, const std::vector<uint32_t>& params,
                                 bool expect_data);
    Result<std::vector<uint8_t>> command(uint16_t op, const std::vector<uint32_t>& params,
                                         bool expect_data);
    Result<uint16_t> data_in(uint16_t op, const std::vector<uint32_t>& params,
                             const ByteSink& sink);
    Result<ResponseParams> data_out(uint16_t op, const std::vector<uint32_t>& params,
                                    const Payload& payload);
    // Whether the phone went away under this session, and how many commands
    // reached it so far (see UsbLink).
    bool link_gone();
    uint64_t commands_sent();
    // One property of `handle` (depth 0) or of its children (depth 1). None
    // when the phone refuses, fails or sends something unreadable: never an
    // error for the caller, who falls back to ObjectInfo.
    std::optional<PropMap> prop_list(uint32_t handle, uint16_t prop, uint32_t depth);

    // Listing.
    Result<std::vector<Child>> children(uint32_t parent);
    std::optional<std::vector<Child>> children_via_prop_list(uint32_t parent,
                                                             const std::vector<uint32_t>& handles);
    // Whether a depth-1 name list holds any of the folder's children; when
    // it holds none, notes that this phone ignores the depth.
    bool describes_children(const PropMap& names, const std::vector<uint32_t>& handles);
    Result<std::vector<Entry>> list_dir(const std::string& path);
    std::optional<uint64_t> object_size(uint32_t handle);

    // Sets `storage` to the phone's first storage, trying five times while
    // the phone has none to offer (a locked phone answers with an empty list).
    void refresh_storage();

    // The path model.
    Result<uint32_t> resolve(const std::string& path);
    void forget(const std::string& path);
    void invalidate();

    // Transfers and changes (transfers.cpp). Downloads stream into their
    // sink; `read_partial` gives none when this phone cannot read that part.
    Status pull_handle(uint32_t handle, const std::string& local);
    Status pull_handle_into(uint32_t handle, const ByteSink& sink);
    Result<std::optional<uint64_t>> read_partial(uint32_t handle, uint64_t offset, uint32_t length,
                                                 const ByteSink& sink);
    Result<uint32_t> send_object_info(uint32_t parent, const std::string& name, bool is_dir,
                                      uint64_t size);
    Result<uint32_t> upload(uint32_t parent, const std::string& name, const std::string& local,
                            uint64_t size);
    Status set_name(uint32_t handle, const std::string& name);
    // SetObjectPropValue of the file name; the phone's answer, unjudged.
    Result<uint16_t> send_name(uint32_t handle, const std::string& name);
    // Puts a local file on the phone as `name` in `parent`: uploaded under
    // the hidden upload name, checked complete (else deleted, with the
    // context `incomplete`), the object `replacing` deleted, then renamed.
    // A phone that refuses the rename gets the file again under its name.
    Result<uint32_t> place_upload(uint32_t parent, const std::string& name,
                                  const std::string& local, uint64_t size,
                                  std::optional<uint32_t> replacing, const std::string& incomplete);
    // Deletes the copies that failed uploads left among `kids`; gives the
    // handles removed.
    std::vector<uint32_t> remove_upload_leftovers(const std::vector<Child>& kids);
    Status push(const std::string& local, const std::string& remote);
    Status mkdir(const std::string& path);
    Status delete_entry(const std::string& path);
    Status rename(const std::string& from, const std::string& to);
    // The one way DeleteObject is sent: refuses the handles that name every
    // object or none.
    Status delete_object(uint32_t handle);
    // Fails unless the phone reports `expected` bytes for the object.
    Status check_object_size(uint32_t handle, uint64_t expected);

    // The whole-phone search (search.cpp).
    Result<std::vector<Entry>> find(const std::string& root, const std::string& query);
    Result<std::shared_ptr<const std::vector<Entry>>> search_index();
    std::optional<std::vector<Entry>> index_via_prop_lists();
    std::vector<Entry> index_via_walk();
    std::optional<std::vector<Child>> names_and_kinds(uint32_t folder);

    // The record. Fields are open to the other operations on the phone
    // (transfers, search, the backend's release watcher).
    Link link;
    std::optional<release::Watch> release;
    // The whole-phone search index and when it was built.
    std::optional<std::pair<Clock::TimePoint, std::shared_ptr<const std::vector<Entry>>>> search;
    // Normalised path to object handle. Never holds the root (the empty
    // key), nor a key built from a name that is not a plain path component.
    std::unordered_map<std::string, uint32_t> paths;
    uint32_t storage = 0;  // 0 while no storage is known
    PartialSupport partial = PartialSupport::Unknown;
    // The phone answered a depth-1 property list without any of the
    // folder's children: folders are listed by ObjectInfo for the rest of
    // the session.
    bool children_lists_ignored = false;
    // The phone refused to rename an upload once this session; new files
    // then go straight under their names.
    bool renames_refused = false;
    // Which opening of the phone this is (set by the backend): object
    // handles are only sure within one session.
    uint64_t session = 0;
    Platform platform;

    // Adds `key` → `handle` to the path cache unless the key is the root.
    void remember(const std::string& key, uint32_t handle);
};

// True for a name that can stand as one path component: not empty, not "."
// or "..", without "/" or NUL. Objects with other names are still listed,
// but no path leads to them through the cache.
bool is_cacheable_name(const std::string& name);

}  // namespace korvel_core::mtp
