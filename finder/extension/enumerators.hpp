// The enumerators the host reads a phone through: a folder page by page (and
// the working set's changes), and search results.
//
// A folder enumerator counts as open in the phone's change tracker from
// construction until it is invalidated or destroyed, whichever comes first;
// while open, its folder is watched. Every call that sends a request blocks
// the host's calling thread until the agent answers or the request times out.
#pragma once

#include <atomic>
#include <string>

#include "finder/platform/enumeration.hpp"

namespace korvel_finder {

class PLEnumerator final : public fp::Enumerator {
  public:
    // Entries per "list" request.
    static constexpr int64_t pageSize = 200;

    PLEnumerator(fp::ItemIdentifier container, std::string serial);
    ~PLEnumerator() override;
    PLEnumerator(const PLEnumerator&) = delete;
    PLEnumerator& operator=(const PLEnumerator&) = delete;

    void invalidate() override;
    // One page of a folder; nothing for the working set and the trash.
    void enumerateItems(fp::EnumerationObserver& observer, const fp::Page& page) override;
    // The working set's changes since `anchor`; no changes for any other
    // container.
    void enumerateChanges(fp::ChangeObserver& observer, const fp::SyncAnchor& anchor) override;
    void currentSyncAnchor(
        const std::function<void(const std::optional<fp::SyncAnchor>&)>& completion) override;

    // The working set and the trash are not folders of the phone.
    bool tracked() const;

  private:
    // The folder's phone path and its tracker key: "" for the root.
    std::string key() const;

    const fp::ItemIdentifier container_;
    const std::string serial_;
    // The host may invalidate on one thread while it destroys on another.
    std::atomic<bool> invalidated_{false};
};

class PLSearchEnumerator final : public fp::SearchEnumerator {
  public:
    PLSearchEnumerator(std::string query, std::string serial);

    void invalidate() override {}
    // One "search" of the whole phone, reported as one page; never an error.
    void enumerateSearchResults(fp::SearchObserver& observer, const fp::Page& page) override;

  private:
    const std::string query_;
    const std::string serial_;
};

// The offset a page token stands for: its decimal text, else 0.
int64_t pageOffset(const fp::Page& page);
fp::Page pageAt(int64_t offset);
// The offset after `count` entries from `offset` (at least 0): the largest
// 64-bit offset when the sum lies beyond it.
int64_t nextOffset(int64_t offset, size_t count);

}  // namespace korvel_finder
