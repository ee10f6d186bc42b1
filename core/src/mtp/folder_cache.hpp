// The children of the folders one session has listed, in the phone's order,
// so that an upload, a rename or a path walk into a folder already listed
// costs no listing again. Korvel's own changes mend the lists as they go
// (a new object in, a deleted one out, a renamed one under its new name);
// anything else that may have changed a folder drops the lists: a change
// command the phone did not answer OK (the phone's state is then unknown),
// a change event about an object this session did not just change, and the
// end of the session. Lists are only worth keeping while the phone reports
// its changes: the backend drops them before each operation when its event
// endpoint is not live.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "mtp/datasets.hpp"

namespace korvel_core::mtp {

class FolderCache {
  public:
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

    // Drops the children of `folder` only.
    void forget(uint32_t folder) { folders_.erase(folder); }
    void clear() { folders_.clear(); }

    // The lists hold only while no change command failed since they were
    // taken: `failures` is the session's count of such failures, and a count
    // other than the last one seen drops every list.
    void check_failures(uint64_t failures);

    size_t size() const { return folders_.size(); }

  private:
    std::unordered_map<uint32_t, std::vector<Child>, HandleHash> folders_;
    uint64_t failures_seen_ = 0;
};

}  // namespace korvel_core::mtp
