#include "mtp/folder_cache.hpp"

#include <algorithm>

namespace korvel_core::mtp {

void FolderCache::follow(std::shared_ptr<const uint64_t> failures) {
    failures_ = std::move(failures);
    failures_seen_ = failures_ ? *failures_ : 0;
}

void FolderCache::check_failures() const {
    if (!failures_ || *failures_ == failures_seen_) return;
    folders_.clear();
    answers_.clear();
    undescribed_.clear();
    failures_seen_ = *failures_;
}

size_t FolderCache::size() const {
    check_failures();
    return folders_.size();
}

const std::vector<Child>* FolderCache::find(uint32_t folder) const {
    check_failures();
    auto it = folders_.find(folder);
    return it == folders_.end() ? nullptr : &it->second;
}

void FolderCache::keep(uint32_t folder, std::vector<Child> children) {
    check_failures();
    folders_[folder] = std::move(children);
    // Listed after the event: what the phone says of the folder now,
    // wherever the object is.
    for (auto& [handle, settled] : undescribed_) settled.push_back(folder);
}

void FolderCache::note_undescribed(uint32_t handle) {
    check_failures();
    if (undescribed_.size() >= MAX_UNDESCRIBED && !undescribed_.count(handle)) {
        clear();
        return;
    }
    undescribed_[handle].clear();
}

std::vector<uint32_t> FolderCache::undescribed_in(uint32_t folder) const {
    check_failures();
    std::vector<uint32_t> out;
    for (const auto& [handle, settled] : undescribed_)
        if (std::find(settled.begin(), settled.end(), folder) == settled.end())
            out.push_back(handle);
    return out;
}

void FolderCache::note_outside(uint32_t handle, uint32_t folder) {
    check_failures();
    auto it = undescribed_.find(handle);
    if (it != undescribed_.end()) it->second.push_back(folder);
}

void FolderCache::note_added(uint32_t folder, Child child) {
    check_failures();
    answers_.erase(child.handle);
    undescribed_.erase(child.handle);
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
    check_failures();
    answers_.erase(handle);
    undescribed_.erase(handle);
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

FolderCache::Agreement FolderCache::agreement(uint32_t handle, uint32_t parent,
                                              const std::string& name, bool is_dir) const {
    check_failures();
    bool listed = false;
    for (const auto& [folder, kids] : folders_) {
        for (const Child& c : kids) {
            if (c.handle != handle) continue;
            if (folder != parent || c.name != name || c.is_dir != is_dir)
                return Agreement::Disagrees;
            listed = true;
        }
    }
    if (listed) return Agreement::Listed;
    return folders_.count(parent) ? Agreement::Disagrees : Agreement::Unlisted;
}

bool FolderCache::holds(uint32_t handle) const {
    check_failures();
    for (const auto& [folder, kids] : folders_)
        for (const Child& c : kids)
            if (c.handle == handle) return true;
    return false;
}

void FolderCache::note_renamed(uint32_t handle, const std::string& name) {
    check_failures();
    for (auto& [folder, kids] : folders_)
        for (Child& c : kids)
            if (c.handle == handle) c.name = name;
    auto answered = answers_.find(handle);
    if (answered != answers_.end()) answered->second.name = name;
}

void FolderCache::note_answer(uint32_t handle, Answered answer) {
    check_failures();
    answers_[handle] = std::move(answer);
}

const Answered* FolderCache::answer(uint32_t handle) const {
    check_failures();
    auto it = answers_.find(handle);
    return it == answers_.end() ? nullptr : &it->second;
}

}  // namespace korvel_core::mtp
