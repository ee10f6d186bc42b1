// The children of the folders one session has listed, in the phone's order,
// so that an upload or a path walk into a folder already listed costs no
// listing again. Korvel's own changes mend the lists as they go (a new
// object in, a deleted one out, a renamed one under its new name); anything
// else that may have changed a folder drops the lists: a change command the
// phone did not answer OK (the phone's state is then unknown), a change
// event the phone's own account of the object does not agree with
// (change_events.hpp), and the end of the session. Lists are only worth
// keeping while the phone reports its changes: the backend drops them before
// each operation when its event endpoint is not live. No list ever decides
// alone what a rename, move or delete acts on, nor that a name is free for
// them: the phone says that in the operation.
//
// Beside the lists, the last answer the phone gave about each handle this
// session asked about in its own operations (an upload's read-back, a
// confirmation before a delete), with how many events had arrived when the
// question was sent. The lists were mended from those answers, so the two
// go together: the answers are mended with the same changes and dropped
// with the lists.
//
// And the handles an event named that the phone, asked, answered without
// describing (an OK with no ObjectInfo) while no list held them: such an
// object could hold any name in any folder, so no list may say that a name
// is free until the phone has said where the object is not
// (settle_undescribed in change_events.hpp). Each is noted with the folders
// whose lists account for it; a folder's listing taken after the event does.
// They go with the lists, and with Korvel's own change of the object.
//
// What an upload asks of the lists costs the same in a folder of thousands
// as in an empty one: each listed handle is indexed with its folder and
// place, and each folder's children by name, so that a look at one child,
// a change to one and the question whether any list holds a handle go
// straight to it. A handle is listed in one place at most: a listing that
// names a handle another list holds drops that list (the phone has moved
// the object since), and one that names a handle twice is not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mtp/datasets.hpp"

namespace korvel_core::mtp {

// What the phone said about one handle.
struct Answered {
    // MtpSession::events_arrived, read just before the question was sent.
    uint64_t asked_after = 0;
    bool there = false;  // false: the phone holds nothing under the handle
    // When there: the object's name, kind and folder (ROOT_HANDLE at the top).
    std::string name;
    bool is_dir = false;
    uint32_t parent = 0;
};

class FolderCache {
  public:
    // Undescribed objects noted at most; one more drops every list.
    static constexpr size_t MAX_UNDESCRIBED = 64;

    // The lists hold only while no change command failed since they were
    // taken: `failures` is the session's count of such failures, read
    // before every use, and a count other than the last one seen drops
    // every list. Without one, nothing drops them but the calls below.
    void follow(std::shared_ptr<const uint64_t> failures);

    // The cached children of `folder`, or null when it is not cached.
    const std::vector<Child>* find(uint32_t folder) const;
    // The phone's listing of `folder`, as it is now. Not kept when it names
    // a handle twice.
    void keep(uint32_t folder, std::vector<Child> children);
    // The cached children of `folder` named `name`, and those whose names
    // start with a dot, in the phone's order; none when it is not cached.
    // Valid until the folders' children next change.
    std::vector<const Child*> named(uint32_t folder, const std::string& name) const;
    std::vector<const Child*> dotted(uint32_t folder) const;

    // Korvel's own changes. A folder that is not cached is left as it is:
    // its next listing asks the phone.
    // `child` is now in `folder` (an object of the same handle is replaced);
    // an answer about its handle is forgotten.
    void note_added(uint32_t folder, Child child);
    // `handle` is gone from whichever folder held it; when it was a folder,
    // so are its cached children and theirs. An answer about it is
    // forgotten.
    void note_removed(uint32_t handle);
    // `handle` is now called `name`, in the lists and in an answer about it.
    void note_renamed(uint32_t handle, const std::string& name);

    // How the lists stand to what the phone says of `handle` now: an
    // object `name` (a folder or not) in `parent`.
    enum class Agreement {
        Listed,     // the list of `parent` holds it so, and no other list holds it
        Unlisted,   // no list holds it, and `parent` is not cached
        Disagrees,  // any other: a list names it otherwise, or lacks it
    };
    Agreement agreement(uint32_t handle, uint32_t parent, const std::string& name,
                        bool is_dir) const;
    // Whether any list holds `handle`.
    bool holds(uint32_t handle) const;

    // The phone's answer about `handle`, replacing any earlier one.
    void note_answer(uint32_t handle, Answered answer);
    // The last answer about `handle`, as mended since; null when none is
    // kept. Valid until the next call that changes the cache.
    const Answered* answer(uint32_t handle) const;
    void forget_answer(uint32_t handle) { answers_.erase(handle); }

    // `handle` was named by an event and not described when asked: no
    // list accounts for it from now on.
    void note_undescribed(uint32_t handle);
    // The undescribed handles the list of `folder` does not account for.
    std::vector<uint32_t> undescribed_in(uint32_t folder) const;
    // The phone has said that `handle` is not in `folder`.
    void note_outside(uint32_t handle, uint32_t folder);
    // The phone has described `handle` since, or said it holds nothing.
    void note_described(uint32_t handle) { undescribed_.erase(handle); }

    // Drops the children of `folder` only.
    void forget(uint32_t folder);
    void clear() { drop_all(); }

    size_t size() const;

  private:
    // One folder's children and their index by name.
    struct Listing {
        std::vector<Child> kids;
        // The hash of a name → the handle of a child of that name.
        std::unordered_multimap<size_t, uint32_t> names;
        // The children whose names start with a dot.
        std::unordered_set<uint32_t, HandleHash> dotted;
    };
    // Where a listed handle is: its folder, and its place in the folder's
    // children.
    struct Spot {
        uint32_t folder = 0;
        size_t at = 0;
    };

    // Drops every list when a change command failed since the last look.
    void check_failures() const;
    void drop_all() const;
    // Indexes the child at `at` of `folder`, and unindexes one by name.
    void index(uint32_t folder, Listing& listing, size_t at);
    static void unindex_name(Listing& listing, const Child& child);
    // Removes the child at `at`; the places after it move up.
    void erase_at(Listing& listing, size_t at);
    // The children of `listing` in `handles`, in the phone's order.
    template <class Handles>
    std::vector<const Child*> in_order(const Listing& listing, const Handles& handles) const;
    const Child& child_at(const Spot& spot) const { return folders_.at(spot.folder).kids[spot.at]; }

    // Mutable: a look that finds a failure drops the lists it would have
    // given.
    mutable std::unordered_map<uint32_t, Listing, HandleHash> folders_;
    mutable std::unordered_map<uint32_t, Spot, HandleHash> spots_;
    mutable std::unordered_map<uint32_t, Answered, HandleHash> answers_;
    // Undescribed handle → the folders whose lists account for it.
    mutable std::unordered_map<uint32_t, std::vector<uint32_t>, HandleHash> undescribed_;
    std::shared_ptr<const uint64_t> failures_;
    mutable uint64_t failures_seen_ = 0;
};

}  // namespace korvel_core::mtp
