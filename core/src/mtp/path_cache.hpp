// The path cache of one session: normalised phone path (see normalize) to
// object handle, so that a path walked or listed once costs no walk again.
// Handles are only sure within the session that learned them, and the cache
// goes with the session.
//
// Every look is independent of how many paths are cached: a folder of
// thousands listed puts thousands of keys here, and an upload into it
// forgets its own path and asks whether a path leads to a handle. Keys are
// kept in order, so that everything below a path is one run of keys, and
// each handle with the number of keys that lead to it.
#pragma once

#include <cstdint>
#include <map>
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

    void clear() {
        paths_.clear();
        leading_.clear();
    }

    // Every key and handle, for tests and debugging.
    const std::map<std::string, uint32_t>& entries() const { return paths_; }

  private:
    using Paths = std::map<std::string, uint32_t>;
    // Removes one key, keeping `leading_` in step; the next key.
    Paths::iterator erase(Paths::iterator it);

    // Never holds the root, nor a key built from a name that is not a plain
    // path component.
    Paths paths_;
    // Handle → how many keys lead to it; none for a handle no key leads to.
    std::unordered_map<uint32_t, uint32_t> leading_;
};

}  // namespace korvel_core::mtp
