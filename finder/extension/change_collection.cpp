// Which folders the working set must check, and the check itself: a fresh
// listing of each due folder compared with its baseline.
#include <algorithm>

#include "finder/extension/change_tracker.hpp"
#include "finder/extension/item_cache.hpp"
#include "finder/extension/rpc.hpp"
#include "finder/extension/signals.hpp"
#include "finder/platform/services.hpp"

namespace korvel_finder {

std::set<std::string> ChangeTracker::dueContainers(fp::Date now) const {
    std::set<std::string> due = forcedChecks_;
    if (fullRecheckPending_ && now - lastFullRecheck_ >= fullRecheckGap)
        for (const auto& [key, stamps] : baselines_) due.insert(key);
    for (const std::string& key : watchedContainers(now)) {
        auto it = nextCheck_.find(key);
        fp::Date next = it == nextCheck_.end() ? fp::Date::distantPast() : it->second;
        if (next <= now) due.insert(key);
    }
    return due;
}

bool ChangeTracker::hasDueWork(fp::Date now) {
    std::lock_guard guard(lock_);
    return !pendingDeletes_.empty() || !dueContainers(now).empty();
}

ChangeTracker::Changes ChangeTracker::collectChanges(const std::string& serial) {
    notePhoneEvents(PhoneEvents::read(serial));
    noteRecheck(Recheck::read(serial));
    fp::Date now = fp::now();

    std::set<std::string> due;
    std::set<std::string> deleted;
    {
        std::lock_guard guard(lock_);
        due = dueContainers(now);
        forcedChecks_.clear();
        if (fullRecheckPending_ && now - lastFullRecheck_ >= fullRecheckGap) {
            fullRecheckPending_ = false;
            lastFullRecheck_ = now;
        }
        deleted = std::move(pendingDeletes_);
        pendingDeletes_.clear();
    }

    Changes out;
    for (const std::string& key : due) checkContainer(key, serial, out, deleted);

    // Outside the tracker's lock: the item cache has a lock of its own.
    for (const std::string& id : deleted) ItemCache::shared().removeTree(id);
    if (!due.empty()) saveBaselines();
    if (!out.updated.empty() || !deleted.empty()) advanceGeneration();
    for (const std::string& id : deleted) out.deleted.emplace_back(id);
    return out;
}

void ChangeTracker::checkContainer(const std::string& key, const std::string& serial, Changes& out,
                                   std::set<std::string>& deleted) {
    fp::Date start = fp::now();
    std::optional<Listing> listing = RPC::list(key, 0, checkLimit, serial, true);
    if (!listing) {
        std::lock_guard guard(lock_);
        nextCheck_[key] = fp::now() + unansweredRetry;
        return;
    }
    double elapsed = fp::now() - start;
    std::vector<PLItemRef> items = ingest(listing->entries, key, listing->root);
    Stamps current;
    for (const PLItemRef& item : items) current[item->id().text] = stamp(*item);
    // An answer that holds fewer entries than the folder has (the agent cut
    // it short) says nothing about the children it left out: none of them
    // counts as deleted, and their stamps stay in the baseline.
    bool complete = static_cast<int64_t>(listing->entries.size()) >= listing->total;

    std::lock_guard guard(lock_);
    auto old = baselines_.find(key);
    bool hadBaseline = old != baselines_.end();
    for (const PLItemRef& item : items) {
        const std::string& id = item->id().text;
        if (!hadBaseline) {
            out.updated.push_back(item);
            continue;
        }
        auto was = old->second.find(id);
        if (was == old->second.end() || was->second != stamp(*item)) out.updated.push_back(item);
    }
    if (hadBaseline) {
        Stamps previous = old->second;
        for (const auto& [id, s] : previous) {
            if (current.count(id)) continue;
            if (!complete) {
                current.emplace(id, s);
                continue;
            }
            deleted.insert(id);
            dropBaselines(id);
        }
    }
    baselines_[key] = std::move(current);
    nextCheck_[key] = fp::now() + std::max(checkGap(), costFactor * elapsed);
}

}  // namespace korvel_finder
