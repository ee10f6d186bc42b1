#include "mtp/folder_cache.hpp"

#include <algorithm>

namespace korvel_core::mtp {

const std::vector<Child>* FolderCache::find(uint32_t folder) const {
    auto it = folders_.find(folder);
    return it == folders_.end() ? nullptr : &it->second;
}

void FolderCache::keep(uint32_t folder, std::vector<Child> children) {
    folders_[folder] = std::move(children);
}

void FolderCache::note_added(uint32_t folder, Child child) {
    auto it = folders_.find(folder);
    if (it == folders_.end()) return;
    std::vector<Child>& kids = it->second;
    // Some phones answer the creation of an existing folder with that
    // folder's handle: one object, listed once.
    auto same = std::find_if(kids.begin(), kids.end(),
                             [&](const Child& c) { return c.handle == child.handle; });
    if (same != kids.end())
        *same = std::move(child);
    else
        kids.push_back(std::move(child));
}

void FolderCache::note_removed(uint32_t handle) {
    std::vector<uint32_t> gone{handle};
    for (size_t i = 0; i < gone.size(); ++i) {
        // Its children go with a folder on the phone; their cached lists
        // would name objects that no longer exist.
        auto own = folders_.find(gone[i]);
        if (own == folders_.end()) continue;
        for (const Child& c : own->second)
            if (c.is_dir) gone.push_back(c.handle);
        folders_.erase(own);
    }
    for (auto& [folder, kids] : folders_)
        kids.erase(std::remove_if(kids.begin(), kids.end(),
                                  [&](const Child& c) { return c.handle == handle; }),
                   kids.end());
}

void FolderCache::note_renamed(uint32_t handle, const std::string& name) {
    for (auto& [folder, kids] : folders_)
        for (Child& c : kids)
            if (c.handle == handle) c.name = name;
}

void FolderCache::check_failures(uint64_t failures) {
    if (failures == failures_seen_) return;
    folders_.clear();
    failures_seen_ = failures;
}

}  // namespace korvel_core::mtp
