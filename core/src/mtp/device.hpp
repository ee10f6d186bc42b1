// One open phone: its session (session.hpp), its release registration, the
// path cache (path_cache.hpp) and the search index (search_index.hpp), and
// the operations on them, one file per kind: opening the phone (connect.cpp),
// listing and the path model (objects.cpp), transfers and changes
// (transfers.cpp), moves (moves.cpp) and the whole-phone search (search.cpp).
//
// An MtpDevice has no lock of its own: the MTP backend runs every operation
// under its device-map lock. Any failed operation makes the backend drop the
// whole device, so no cache here outlives an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "lib/model.hpp"
#include "mtp/datasets.hpp"
#include "mtp/events.hpp"
#include "mtp/path_cache.hpp"
#include "mtp/platform.hpp"
#include "mtp/release.hpp"
#include "mtp/search_index.hpp"
#include "mtp/session.hpp"
#include "mtp/transport.hpp"

namespace korvel_core::mtp {

// The object handle of the storage root: the parent of top-level objects and
// the start of every path walk.
inline constexpr uint32_t ROOT_HANDLE = 0xFFFFFFFF;

// Present (whatever its value): list folders and build the search index from
// ObjectInfo alone, for phones whose property lists are broken.
inline constexpr const char* NO_PROP_LIST_VAR = "KORVEL_MTP_NO_PROP_LIST";

// The endpoints a link uses, from the claimed interface's descriptor order:
// the last bulk OUT, bulk IN and interrupt IN (phones that list a kind twice
// work with the last one).
struct LinkEndpoints {
    std::optional<usb::EndpointDescriptor> bulk_out, bulk_in, interrupt_in;
};
LinkEndpoints link_endpoints(const std::vector<usb::EndpointDescriptor>& endpoints);

class MtpDevice {
  public:
    // Opens the phone with this serial: finds it, claims its MTP interface
    // (escalating against other holders), opens the session, starts the
    // change-event listener and reads the storage. Raises the phone's change
    // counter by 1. On failure everything taken so far is released.
    static Result<MtpDevice> connect(const std::string& serial,
                                     std::shared_ptr<DeviceEvents> events,
                                     const Platform& platform);

    MtpDevice(Link link, std::optional<release::Watch> release, const Platform& platform)
        : session_(std::move(link), platform), release_(std::move(release)) {}
    MtpDevice(MtpDevice&&) = default;
    MtpDevice& operator=(MtpDevice&&) = default;

    // The session's transactions, storage and quirks.
    MtpSession& session() { return session_; }
    const MtpSession& session() const { return session_; }
    const PathCache& paths() const { return paths_; }
    const SearchIndex& search() const { return search_; }
    // Lets a test put an index in place without building one.
    SearchIndex& search_for_tests() { return search_; }

    // Whether the phone has a release registration, and whether another
    // process asked for the phone through it since the last look.
    bool has_release_watch() const { return release_.has_value(); }
    bool release_requested() { return release_ && release_->requested(); }

    // Listing and the path model (objects.cpp).
    Result<std::vector<Child>> children(uint32_t parent);
    std::optional<std::vector<Child>> children_via_prop_list(uint32_t parent,
                                                             const std::vector<uint32_t>& handles);
    Result<std::vector<Entry>> list_dir(const std::string& path);
    std::optional<uint64_t> object_size(uint32_t handle);
    void refresh_storage() { session_.refresh_storage(); }
    Result<uint32_t> resolve(const std::string& path);
    // Drops the search index and the cached path with everything below it.
    void forget(const std::string& path);
    // Drops the path cache and the search index.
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
    Status push(const std::string& local, const std::string& remote);
    Status mkdir(const std::string& path);
    Status delete_entry(const std::string& path);
    Status rename(const std::string& from, const std::string& to);
    // The one way DeleteObject is sent: refuses the handles that name every
    // object or none.
    Status delete_object(uint32_t handle);

    // The whole-phone search (search.cpp).
    Result<std::vector<Entry>> find(const std::string& root, const std::string& query);
    Result<SearchIndex::List> search_index();
    std::optional<std::vector<Entry>> index_via_prop_lists();
    std::vector<Entry> index_via_walk();
    std::optional<std::vector<Child>> names_and_kinds(uint32_t folder);

  private:
    // The move fallback copies files through the device's own transfers.
    friend class DeviceMoveOps;

    // Whether a depth-1 name list holds any of the folder's children; when
    // it holds none, notes that this phone ignores the depth.
    bool describes_children(const PropMap& names, const std::vector<uint32_t>& handles);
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
    // Fails unless the phone reports `expected` bytes for the object.
    Status check_object_size(uint32_t handle, uint64_t expected);
    const Environment& env() const { return session_.env(); }

    // Destroyed in reverse: the caches, the release registration, then the
    // session, whose link sends CloseSession and releases the interface.
    MtpSession session_;
    std::optional<release::Watch> release_;
    PathCache paths_;
    SearchIndex search_;
};

}  // namespace korvel_core::mtp
