/*
 * Keeps one shared, lock-guarded map from identifier text to item, ordered so a folder's subtree
 * can be found and removed by prefix.
 */
#include "finder/extension/item_cache.hpp"

namespace korvel_finder {

ItemCache& ItemCache::shared() {
    // Never destroyed: request threads may still use it while the process ends.
    static ItemCache* cache = new ItemCache;
    return *cache;
}

void ItemCache::put(PLItemRef item) {
    // The key is read before the lock and before `item` is moved into the map.
    std::string key = item->id().text;
    std::lock_guard guard(lock_);
    // A later put of the same identifier replaces the earlier item.
    map_[std::move(key)] = std::move(item);
}

void ItemCache::putIfAbsent(PLItemRef item) {
    std::string key = item->id().text;
    std::lock_guard guard(lock_);
    map_.try_emplace(std::move(key), std::move(item));
}

PLItemRef ItemCache::get(const fp::ItemIdentifier& id) const {
    std::lock_guard guard(lock_);
    auto it = map_.find(id.text);
    return it == map_.end() ? nullptr : it->second;
}

std::vector<std::string> ItemCache::removeTree(const std::string& path) {
    // For "/sdcard/DCIM" the prefix is "/sdcard/DCIM/", so "/sdcard/DCIM/a.jpg" is removed while
    // "/sdcard/DCIMX" stays.
    std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
    std::vector<std::string> removed;
    std::lock_guard guard(lock_);
    if (map_.erase(path) > 0) removed.push_back(path);
    // Keys below the prefix sort right after it.
    for (auto it = map_.lower_bound(prefix);
         it != map_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        removed.push_back(it->first);
        it = map_.erase(it);
    }
    return removed;
}

void ItemCache::clear() {
    std::lock_guard guard(lock_);
    map_.clear();
}

}  // namespace korvel_finder
