// The process-wide item cache: every item the extension listed, searched or
// wrote, by its identifier text, so the host's look-ups need no request. No
// size limit and no expiry: an item leaves only by `removeTree` or is
// replaced by a later `put`. One lock, held only around the map, never while
// calling out.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "finder/extension/items.hpp"

namespace korvel_finder {

class ItemCache {
  public:
    // Created on first use, once, even when several threads ask at once.
    static ItemCache& shared();

    void put(PLItemRef item);
    // Stores `item` unless an item of its identifier is cached already.
    void putIfAbsent(PLItemRef item);
    PLItemRef get(const fp::ItemIdentifier& id) const;
    // Removes `path` and every key below it ("path/..."; a `path` that ends
    // in "/" is the prefix itself) and gives the removed keys, in no order.
    std::vector<std::string> removeTree(const std::string& path);
    // Forgets everything (a test's fresh start).
    void clear();

  private:
    ItemCache() = default;
    mutable std::mutex lock_;
    std::map<std::string, PLItemRef> map_;
};

}  // namespace korvel_finder
