// The object layer of one session: folders listed by ObjectInfo or by
// property lists, the exact size of one object, and phone paths resolved to
// object handles through the path cache. Transfers and the search are built
// on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/model.hpp"
#include "mtp/codes.hpp"
#include "mtp/datasets.hpp"
#include "mtp/folder_cache.hpp"
#include "mtp/path_cache.hpp"
#include "mtp/search_index.hpp"
#include "mtp/session.hpp"

namespace korvel_core::mtp {

// How a phone took a rename.
struct NameAnswer {
    uint16_t code = 0;  // its response code
    // After an OK: the name the object has now, when it is not the one
    // asked for.
    std::optional<std::string> kept;

    bool taken() const { return code == rc::OK && !kept; }
    // "MTP 0x2005", or what an OK that changed nothing left.
    std::string why() const;
};

// What a phone said, asked about one handle.
struct ObjectAnswer {
    enum class Kind {
        Nothing,  // InvalidObjectHandle: no object has the handle
        Object,   // an ObjectInfo that describes one
        Unclear,  // any other answer, an ObjectInfo too short to read included
    };
    Kind kind = Kind::Unclear;
    Child object;         // for an Object
    uint32_t parent = 0;  // its folder, ROOT_HANDLE at the top level
    uint16_t code = 0;    // the phone's response code
};

// The object handle of the storage root: the parent of top-level objects and
// the start of every path walk.
inline constexpr uint32_t ROOT_HANDLE = 0xFFFFFFFF;

// Present (whatever its value): list folders and build the search index from
// ObjectInfo alone, for phones whose property lists are broken.
inline constexpr const char* NO_PROP_LIST_VAR = "KORVEL_MTP_NO_PROP_LIST";

// A view of one open phone's session and caches (MtpDevice::objects), valid
// while that device is neither moved nor destroyed.
class Objects {
  public:
    Objects(MtpSession& session, PathCache& paths, FolderCache& folders, SearchIndex& index)
        : session_(session), paths_(paths), folders_(folders), index_(index) {}

    // The folder's children in the phone's order: as this session last
    // listed them and mended them since (folder_cache.hpp), or listed now.
    Result<std::vector<Child>> children(uint32_t parent);
    // The folder's children as the phone tells them now, whatever is
    // cached; 32 or more are described by four property lists instead of
    // one ObjectInfo each. For what must not take anyone's word but the
    // phone's (a listing shown, a move checked).
    Result<std::vector<Child>> fetch_children(uint32_t parent);
    // The cached children of `folder`, unless a change command failed since
    // they were listed or an object the phone would not describe may be
    // among them (settle_undescribed, which may ask the phone first); valid
    // until the folders' children next change. Read in place, so that a
    // look at a folder of thousands copies nothing.
    const std::vector<Child>* cached_children(uint32_t folder);
    // None means: list object by object instead.
    std::optional<std::vector<Child>> children_via_prop_list(uint32_t parent,
                                                             const std::vector<uint32_t>& handles);
    // The folder's entries, unsorted; every child's path is cached.
    Result<std::vector<Entry>> list_dir(const std::string& path);
    // None when the phone cannot say (only "4 GiB or more" without lists).
    std::optional<uint64_t> object_size(uint32_t handle);
    // What the phone, asked now (one GetObjectInfo), holds under `handle`.
    // A command that got no answer is an error: a failed question, never
    // "nothing there". The answer is kept (FolderCache::answer), with the
    // count of events that had arrived when it was asked.
    Result<ObjectAnswer> ask_about(uint32_t handle);
    // Fails unless the phone, asked now, holds under `handle` the object
    // `name` in `folder`: "PATH is no longer on the phone" (and the path is
    // forgotten) when it holds another one, or nothing; an error naming the
    // code when it answers without describing one.
    Status confirm(uint32_t handle, const std::string& name, uint32_t folder,
                   const std::string& path);
    // Whether a kept list or a cached path holds `handle`.
    bool holds(uint32_t handle) const { return folders_.holds(handle) || paths_.leads_to(handle); }
    const FolderCache& folders() const { return folders_; }

    // The path model: ROOT_HANDLE for the root; every prefix walked is
    // cached.
    Result<uint32_t> resolve(const std::string& path);
    // Drops the search index and the cached path with everything below it.
    void forget(const std::string& path);
    // Drops the path cache, the folders' children and the search index.
    void invalidate();
    // Drops the folders' children only (the phone no longer reports its
    // changes, or a move made more changes than are worth mending).
    void drop_folders() { folders_.clear(); }
    // Drops the children of `folder` only.
    void forget_folder(uint32_t folder) { folders_.forget(folder); }
    // What the phone said of an object an event named (see FolderCache):
    // nothing readable, then later a description or "nothing there", or
    // that the object is not in `folder`.
    void note_undescribed(uint32_t handle) { folders_.note_undescribed(handle); }
    void note_described(uint32_t handle) { folders_.note_described(handle); }
    void note_outside(uint32_t handle, uint32_t folder) { folders_.note_outside(handle, folder); }
    // Drops the path cache and the search index; the folders' children stay
    // (a walk through them costs no command).
    void drop_paths() {
        paths_.clear();
        index_.drop();
    }
    // Mends the folders' children with a change this session made (see
    // FolderCache).
    void note_added(uint32_t folder, Child child);
    void note_removed(uint32_t handle);
    void note_renamed(uint32_t handle, const std::string& name);
    // A folder's listing as it is now, after this session changed it.
    void keep_children(uint32_t folder, std::vector<Child> children);
    // A path learned by another operation (a new object, a search result).
    void remember(const std::string& key, uint32_t handle) { paths_.remember(key, handle); }
    // Something changed that the search index may hold.
    void drop_index() { index_.drop(); }

    // SetObjectPropValue(ObjectFileName), and after an OK the name read back
    // (GetObjectInfo, kept as ask_about keeps its answers): some phones
    // answer OK and keep the old name.
    Result<NameAnswer> send_name(uint32_t handle, const std::string& name);

    MtpSession& session() { return session_; }

  private:
    // Keeps what the phone said about `handle`, asked after `asked_after`
    // events had arrived; an unclear answer forgets the last one kept.
    void note_answer(uint32_t handle, uint64_t asked_after, const ObjectAnswer& answer);
    // Whether a depth-1 name list holds any of the folder's children; when
    // it holds none, notes that this phone ignores the depth.
    bool describes_children(const PropMap& names, const std::vector<uint32_t>& handles);

    MtpSession& session_;
    PathCache& paths_;
    FolderCache& folders_;
    SearchIndex& index_;
};

}  // namespace korvel_core::mtp
