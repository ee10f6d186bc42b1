// Enumerators and the observers the host hands them. Every observer call
// may come from any thread; an enumeration ends with exactly one finish
// call (a page, an anchor or an error).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "finder/platform/error.hpp"
#include "finder/platform/item.hpp"
#include "finder/platform/types.hpp"

namespace fp {

using ItemRef = std::shared_ptr<const Item>;
using SearchResultRef = std::shared_ptr<const SearchResult>;

// Receives one page of a folder's items.
class EnumerationObserver {
  public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(const std::vector<ItemRef>& items) = 0;
    // None: the folder has no more pages.
    virtual void finishEnumeratingUpToPage(const std::optional<Page>& nextPage) = 0;
    virtual void finishEnumeratingWithError(const Error& error) = 0;
};

// Receives the changes since a sync anchor.
class ChangeObserver {
  public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(const std::vector<ItemRef>& items) = 0;
    virtual void didDeleteItemsWithIdentifiers(const std::vector<ItemIdentifier>& ids) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(const SyncAnchor& anchor,
                                                        bool moreComing) = 0;
    virtual void finishEnumeratingWithError(const Error& error) = 0;
};

// Receives search results.
class SearchObserver {
  public:
    virtual ~SearchObserver() = default;
    virtual void didEnumerateSearchResults(const std::vector<SearchResultRef>& results) = 0;
    virtual void finishEnumeratingUpToPage(const std::optional<Page>& nextPage) = 0;
};

// One enumeration of a container: its items page by page, its changes since
// an anchor, and its current anchor. `invalidate` is the host's notice that
// it no longer uses the enumerator; it may still destroy it later.
class Enumerator {
  public:
    virtual ~Enumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateItems(EnumerationObserver& observer, const Page& page) = 0;
    virtual void enumerateChanges(ChangeObserver& observer, const SyncAnchor& anchor) = 0;
    virtual void currentSyncAnchor(
        const std::function<void(const std::optional<SyncAnchor>&)>& completion) = 0;
};

class SearchEnumerator {
  public:
    virtual ~SearchEnumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateSearchResults(SearchObserver& observer, const Page& page) = 0;
};

}  // namespace fp
