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
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "mtp/datasets.hpp"

namespace korvel_core::mtp {

class FolderCache {
  public:
    // The lists hold only while no change command failed since they were
    // taken: `failures` is the session's count of such failures, read
    // before every use, and a count other than the last one seen drops
    // every list. Without one, nothing drops them but the calls below.
    void follow(std::shared_ptr<const uint64_t> failures);

    // The cached children of `folder`, or null when it is not cached.
    const std::vector<Child>* find(uint32_t folder) const;
    // The phone's listing of `folder`, as it is now.
    void keep(uint32_t folder, std::vector<Child> children);

    // Korvel's own changes. A folder that is not cached is left as it is:
    // its next listing asks the phone.
    // `child` is now in `folder` (an object of the same handle is replaced).
    void note_added(uint32_t folder, Child child);
    // `handle` is gone from whichever folder held it; when it was a folder,
    // so are its cached children and theirs.
    void note_removed(uint32_t handle);
    // `handle` is now called `name`.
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

    // Drops the children of `folder` only.
    void forget(uint32_t folder) { folders_.erase(folder); }
    void clear() { folders_.clear(); }

    size_t size() const;

  private:
    // Drops every list when a change command failed since the last look.
    void check_failures() const;

    // Mutable: a look that finds a failure drops the lists it would have
    // given.
    mutable std::unordered_map<uint32_t, std::vector<Child>, HandleHash> folders_;
    std::shared_ptr<const uint64_t> failures_;
    mutable uint64_t failures_seen_ = 0;
};

}  // namespace korvel_core::mtp
