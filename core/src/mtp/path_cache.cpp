#include "mtp/path_cache.hpp"

#include "mtp/paths.hpp"

namespace korvel_core::mtp {

bool is_cacheable_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::optional<uint32_t> PathCache::find(const std::string& key) const {
    auto it = paths_.find(key);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
}

void PathCache::remember(const std::string& key, uint32_t handle) {
    // The root is always ROOT_HANDLE; a cached root would send every later
    // walk into whatever object once produced the empty key (such as a
    // top-level folder named "sdcard").
    if (key.empty()) return;
    auto [it, added] = paths_.try_emplace(key, handle);
    if (!added) {
        if (it->second == handle) return;
        auto old = leading_.find(it->second);
        if (--old->second == 0) leading_.erase(old);
        it->second = handle;
    }
    ++leading_[handle];
}

bool PathCache::leads_to(uint32_t handle) const {
    return leading_.count(handle) > 0;
}

PathCache::Paths::iterator PathCache::erase(Paths::iterator it) {
    auto count = leading_.find(it->second);
    if (--count->second == 0) leading_.erase(count);
    return paths_.erase(it);
}

void PathCache::forget(const std::string& path) {
    std::string key = normalize(path);
    if (auto it = paths_.find(key); it != paths_.end()) erase(it);
    // Everything below: the keys that start with "KEY/", next to each
    // other in order.
    std::string prefix = key + "/";
    for (auto it = paths_.lower_bound(prefix);
         it != paths_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = erase(it);
}

}  // namespace korvel_core::mtp
