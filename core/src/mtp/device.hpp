// One open phone: its session (session.hpp), its release registration, the
// path cache (path_cache.hpp), the folders' children (folder_cache.hpp) and
// the search index (search_index.hpp). The
// operations on them come in views, one header each: listing and the path
// model (objects.hpp), transfers and changes (transfers.hpp, with moves.hpp)
// and the whole-phone search (search.hpp). Opening the phone is connect.cpp.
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
#include "mtp/folder_cache.hpp"
#include "mtp/objects.hpp"
#include "mtp/path_cache.hpp"
#include "mtp/platform.hpp"
#include "mtp/release.hpp"
#include "mtp/search.hpp"
#include "mtp/search_index.hpp"
#include "mtp/session.hpp"
#include "mtp/transfers.hpp"
#include "platform/usb/usb.hpp"

namespace korvel_core::mtp {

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

    MtpDevice(std::unique_ptr<Transport> opened, std::optional<release::Watch> watch,
              const Platform& on)
        : session_(std::move(opened), on), release_(std::move(watch)) {
        folders_.follow(session_.change_failure_count());
    }
    MtpDevice(MtpDevice&&) = default;
    MtpDevice& operator=(MtpDevice&&) = default;

    // The operations, by kind. Each is a view of this device, to be used
    // while the device is neither moved nor destroyed.
    Objects objects() { return Objects(session_, paths_, folders_, index_); }
    Transfers transfers() { return Transfers(objects()); }
    PhoneSearch search() { return PhoneSearch(objects(), index_); }

    // The session's transactions, storage and quirks.
    MtpSession& session() { return session_; }
    const MtpSession& session() const { return session_; }
    const PathCache& paths() const { return paths_; }
    const FolderCache& folders() const { return folders_; }
    const SearchIndex& index() const { return index_; }
    // Lets a test put an index in place without building one.
    SearchIndex& index_for_tests() { return index_; }

    // Whether the phone has a release registration, and whether another
    // process asked for the phone through it since the last look.
    bool has_release_watch() const { return release_.has_value(); }
    bool release_requested() { return release_ && release_->requested(); }

  private:
    // Destroyed in reverse: the caches, the release registration, then the
    // session, whose link sends CloseSession and releases the interface.
    MtpSession session_;
    std::optional<release::Watch> release_;
    PathCache paths_;
    FolderCache folders_;
    SearchIndex index_;
};

}  // namespace korvel_core::mtp
