/*
 * Keeps each listed folder's children in a vector, with spots_ mapping each listed handle to its
 * folder and place, and each Listing indexing its children by name hash and by a leading dot. Most
 * lookups and changes first call check_failures, which drops everything when the shared failure
 * count has moved since it was last seen. Changes keep spots_ and the indexes in step with the
 * vectors: unindex_name and index bracket any change to a child, and erase_at renumbers the places
 * after a removal. Answers and undescribed handles sit beside the lists and are dropped with them.
 */
#include "mtp/folder_cache.hpp"

#include <algorithm>
#include <functional>

namespace korvel_core::mtp {

void FolderCache::follow(std::shared_ptr<const uint64_t> failures) {
    failures_ = std::move(failures);
    // Starts level with the count as it is now, so failures counted before following drop nothing.
    failures_seen_ = failures_ ? *failures_ : 0;
}

void FolderCache::check_failures() const {
    if (!failures_ || *failures_ == failures_seen_) return;
    drop_all();
    // Recorded after dropping, so one change of the count drops the lists once, not on every later
    // call.
    failures_seen_ = *failures_;
}

void FolderCache::drop_all() const {
    folders_.clear();
    spots_.clear();
    answers_.clear();
    undescribed_.clear();
}

size_t FolderCache::size() const {
    check_failures();
    return folders_.size();
}

const std::vector<Child>* FolderCache::find(uint32_t folder) const {
    check_failures();
    auto it = folders_.find(folder);
    return it == folders_.end() ? nullptr : &it->second.kids;
}

void FolderCache::index(uint32_t folder, Listing& listing, size_t at) {
    const Child& c = listing.kids[at];
    spots_[c.handle] = Spot{folder, at};
    // Keyed by the name's hash: different names may share a key, so readers compare the stored
    // name.
    listing.names.emplace(std::hash<std::string>{}(c.name), c.handle);
    if (c.name.starts_with('.')) listing.dotted.insert(c.handle);
}

void FolderCache::unindex_name(Listing& listing, const Child& child) {
    // Several children may share the hash, or the very name; only this handle's entry goes.
    auto [from, to] = listing.names.equal_range(std::hash<std::string>{}(child.name));
    for (auto it = from; it != to; ++it) {
        if (it->second != child.handle) continue;
        listing.names.erase(it);
        break;
    }
    listing.dotted.erase(child.handle);
}

void FolderCache::erase_at(Listing& listing, size_t at) {
    unindex_name(listing, listing.kids[at]);
    spots_.erase(listing.kids[at].handle);
    listing.kids.erase(listing.kids.begin() + static_cast<std::ptrdiff_t>(at));
    // Later children moved up one place: erasing at 2 of 5 renumbers the children now at 2 and 3.
    for (size_t i = at; i < listing.kids.size(); ++i) spots_[listing.kids[i].handle].at = i;
}

void FolderCache::forget(uint32_t folder) {
    auto it = folders_.find(folder);
    if (it == folders_.end()) return;
    for (const Child& c : it->second.kids) spots_.erase(c.handle);
    folders_.erase(it);
}

void FolderCache::keep(uint32_t folder, std::vector<Child> children) {
    check_failures();
    // Dropping the old list first leaves in spots_ only this listing's own entries for folder,
    // which the twice-listed check relies on.
    forget(folder);
    Listing& listing = folders_[folder];
    listing.kids = std::move(children);
    for (size_t i = 0; i < listing.kids.size(); ++i) {
        auto spot = spots_.find(listing.kids[i].handle);
        if (spot != spots_.end() && spot->second.folder == folder) {
            // Listed twice: which place is the object's no one can say.
            for (size_t j = 0; j < i; ++j) spots_.erase(listing.kids[j].handle);
            folders_.erase(folder);
            return;
        }
        // Listed elsewhere: that list is older than this one.
        if (spot != spots_.end()) forget(spot->second.folder);
        index(folder, listing, i);
    }
    // Listed after the event: what the phone says of the folder now,
    // wherever the object is.
    for (auto& [handle, settled] : undescribed_) settled.push_back(folder);
}

void FolderCache::note_undescribed(uint32_t handle) {
    check_failures();
    // A new handle past the cap drops everything instead of being noted; one already noted passes
    // even at the cap.
    if (undescribed_.size() >= MAX_UNDESCRIBED && !undescribed_.count(handle)) {
        clear();
        return;
    }
    // Noting again clears the folders that accounted for it: listings taken before this event no
    // longer do.
    undescribed_[handle].clear();
}

std::vector<uint32_t> FolderCache::undescribed_in(uint32_t folder) const {
    check_failures();
    std::vector<uint32_t> out;
    // A handle is returned until folder is among its accounting folders, added by a later keep of
    // folder or by note_outside.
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

template <class Handles>
std::vector<const Child*> FolderCache::in_order(const Listing& listing,
                                                const Handles& handles) const {
    std::vector<const Child*> out;
    // spots_.at throws for an unlisted handle; both callers pass handles from this listing's own
    // indexes.
    for (uint32_t h : handles) out.push_back(&listing.kids[spots_.at(h).at]);
    // One vector: the order of the addresses is the phone's.
    std::sort(out.begin(), out.end(), std::less<const Child*>());
    return out;
}

std::vector<const Child*> FolderCache::named(uint32_t folder, const std::string& name) const {
    check_failures();
    auto it = folders_.find(folder);
    if (it == folders_.end()) return {};
    std::vector<uint32_t> handles;
    auto [from, to] = it->second.names.equal_range(std::hash<std::string>{}(name));
    for (auto n = from; n != to; ++n)
        if (child_at(spots_.at(n->second)).name == name) handles.push_back(n->second);
    return in_order(it->second, handles);
}

std::vector<const Child*> FolderCache::dotted(uint32_t folder) const {
    check_failures();
    auto it = folders_.find(folder);
    if (it == folders_.end()) return {};
    return in_order(it->second, it->second.dotted);
}

void FolderCache::note_added(uint32_t folder, Child child) {
    check_failures();
    answers_.erase(child.handle);
    undescribed_.erase(child.handle);
    // The answer and undescribed note go even when the folder is not cached.
    if (!folders_.count(folder)) return;
    auto spot = spots_.find(child.handle);
    if (spot != spots_.end() && spot->second.folder == folder) {
        // Some phones answer the creation of an existing folder with that
        // folder's handle: one object, listed once.
        Listing& listing = folders_.at(folder);
        unindex_name(listing, listing.kids[spot->second.at]);
        listing.kids[spot->second.at] = std::move(child);
        index(folder, listing, spot->second.at);
        return;
    }
    // Listed in another folder: that whole list is stale and dropped, as in keep.
    if (spot != spots_.end()) forget(spot->second.folder);
    Listing& listing = folders_.at(folder);
    listing.kids.push_back(std::move(child));
    index(folder, listing, listing.kids.size() - 1);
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
        for (const Child& c : own->second.kids)
            if (c.is_dir) gone.push_back(c.handle);
        forget(gone[i]);
    }
    // Forgetting the subtree leaves the handle's entry in its parent's list; it is erased here.
    auto spot = spots_.find(handle);
    if (spot != spots_.end()) erase_at(folders_.at(spot->second.folder), spot->second.at);
}

FolderCache::Agreement FolderCache::agreement(uint32_t handle, uint32_t parent,
                                              const std::string& name, bool is_dir) const {
    check_failures();
    auto spot = spots_.find(handle);
    // Unheld: a cached parent's list lacks it, which disagrees; an uncached parent says nothing.
    if (spot == spots_.end())
        return folders_.count(parent) ? Agreement::Disagrees : Agreement::Unlisted;
    const Child& c = child_at(spot->second);
    if (spot->second.folder != parent || c.name != name || c.is_dir != is_dir)
        return Agreement::Disagrees;
    return Agreement::Listed;
}

bool FolderCache::holds(uint32_t handle) const {
    check_failures();
    return spots_.count(handle) > 0;
}

void FolderCache::note_renamed(uint32_t handle, const std::string& name) {
    check_failures();
    if (auto spot = spots_.find(handle); spot != spots_.end()) {
        Listing& listing = folders_.at(spot->second.folder);
        unindex_name(listing, listing.kids[spot->second.at]);
        listing.kids[spot->second.at].name = name;
        index(spot->second.folder, listing, spot->second.at);
    }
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
