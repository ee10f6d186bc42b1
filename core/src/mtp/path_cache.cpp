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
    if (!key.empty()) paths_[key] = handle;
}

bool PathCache::leads_to(uint32_t handle) const {
    for (const auto& [key, h] : paths_)
        if (h == handle) return true;
    return false;
}

void PathCache::forget(const std::string& path) {
    std::string key = normalize(path);
    std::string prefix = key + "/";
    for (auto it = paths_.begin(); it != paths_.end();) {
        if (it->first == key || it->first.compare(0, prefix.size(), prefix) == 0)
            it = paths_.erase(it);
        else
            ++it;
    }
}

}  // namespace korvel_core::mtp
