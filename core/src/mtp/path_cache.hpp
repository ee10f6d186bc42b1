// The path cache of one session: normalised phone path (see normalize) to
// object handle, so that a path walked or listed once costs no walk again.
// Handles are only sure within the session that learned them, and the cache
// goes with the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvel_core::mtp {

// True for a name that can stand as one path component: not empty, not "."
// or "..", without "/" or NUL. Objects with other names are still listed,
// but no path leads to them through the cache.
bool is_cacheable_name(const std::string& name);

class PathCache {
  public:
    // The handle cached for a normalised path.
    std::optional<uint32_t> find(const std::string& key) const;
    bool contains(const std::string& key) const { return paths_.count(key) > 0; }
    // Whether any path leads to `handle`.
    bool leads_to(uint32_t handle) const;
    // Adds `key` → `handle` unless the key is the root (the empty key).
    void remember(const std::string& key, uint32_t handle);
    // Drops `path` (in any form normalize accepts) and everything below it;
    // the root drops everything.
    void forget(const std::string& path);
    void clear() { paths_.clear(); }

    // Every key and handle, for tests and debugging.
    const std::unordered_map<std::string, uint32_t>& entries() const { return paths_; }

  private:
    // Never holds the root, nor a key built from a name that is not a plain
    // path component.
    std::unordered_map<std::string, uint32_t> paths_;
};

}  // namespace korvel_core::mtp
