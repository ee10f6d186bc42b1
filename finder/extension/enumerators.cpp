/*
 * Implements the folder, working-set and search enumerators over the agent's "list" and "search"
 * requests, and the page-token arithmetic they use. Folder pages go into the phone's change
 * tracker, and the last page of a listing becomes that folder's baseline. Working-set change
 * requests check the anchor's epoch, collect changes and answer with a fresh anchor.
 */
#include "finder/extension/enumerators.hpp"

#include <charconv>
#include <limits>

#include "finder/extension/change_tracker.hpp"
#include "finder/extension/items.hpp"
#include "finder/extension/rpc.hpp"
#include "finder/extension/signals.hpp"
#include "finder/platform/log.hpp"

namespace korvel_finder {

// A non-digit, an empty token or digits beyond the int64 range all give 0, so an unreadable token
// restarts the listing at its first page.
int64_t pageOffset(const fp::Page& page) {
    std::string text = fp::textOf(page.bytes);
    if (text.empty()) return 0;
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    int64_t offset = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return offset;
}

int64_t nextOffset(int64_t offset, size_t count) {
    constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
    // The subtraction cannot overflow because offsets are never negative: offset 200 with count
    // 200 gives 400, while a sum past the int64 maximum returns the maximum.
    if (count > static_cast<uint64_t>(kLargest - offset)) return kLargest;
    return offset + static_cast<int64_t>(count);
}

fp::Page pageAt(int64_t offset) {
    return fp::Page{fp::bytesOf(std::to_string(offset))};
}

PLEnumerator::PLEnumerator(fp::ItemIdentifier container, std::string serial)
    : container_(std::move(container)), serial_(std::move(serial)) {
    // Only phone folders count as open; invalidate() undoes the count once, whether the host or
    // the destructor calls it.
    if (tracked()) ChangeTracker::for_(serial_)->enumeratorOpened(key());
}

PLEnumerator::~PLEnumerator() {
    invalidate();
}

bool PLEnumerator::tracked() const {
    return container_ != fp::kWorkingSet && container_ != fp::kTrashContainer;
}

std::string PLEnumerator::key() const {
    return containerKey(container_);
}

void PLEnumerator::invalidate() {
    // Exactly one caller sees false, so the count is closed once.
    if (!invalidated_.exchange(true) && tracked())
        ChangeTracker::for_(serial_)->enumeratorClosed(key());
}

void PLEnumerator::enumerateItems(fp::EnumerationObserver& observer, const fp::Page& page) {
    if (!tracked()) {
        // The working set and the trash have no pages: the host gets an empty, finished
        // enumeration.
        observer.finishEnumeratingUpToPage(std::nullopt);
        return;
    }
    std::string path = key();
    int64_t offset = pageOffset(page);
    std::optional<Listing> listing = RPC::list(path, offset, pageSize, serial_);
    if (!listing) {
        observer.finishEnumeratingWithError(
            fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable));
        return;
    }
    std::vector<PLItemRef> items = ingest(listing->entries, path, listing->root);
    observer.didEnumerateItems(std::vector<fp::ItemRef>(items.begin(), items.end()));

    std::shared_ptr<ChangeTracker> tracker = ChangeTracker::for_(serial_);
    // The page at offset 0 starts the tracker's gathered stamps over, so a new pass never mixes
    // with an older one.
    tracker->enumeratedPage(path, items, offset == 0);
    // Entries that ingest dropped still take their place in the folder. The
    // largest offset stays the largest: no total lies beyond it, so the
    // listing ends there instead of wrapping round to the first page.
    int64_t next = nextOffset(offset, listing->entries.size());
    // With 450 entries in pages of 200, offsets 0 and 200 each ask for a next page; at 400 the 50
    // entries give 450, which is not below the total, so the baseline is taken. An empty page also
    // ends the listing, whatever the total says.
    if (!listing->entries.empty() && next < listing->total) {
        observer.finishEnumeratingUpToPage(pageAt(next));
        return;
    }
    tracker->enumerated(path);
    observer.finishEnumeratingUpToPage(std::nullopt);
}

void PLEnumerator::enumerateChanges(fp::ChangeObserver& observer, const fp::SyncAnchor& anchor) {
    if (container_ != fp::kWorkingSet) {
        observer.finishEnumeratingChangesUpToSyncAnchor(anchor, false);
        return;
    }
    std::shared_ptr<ChangeTracker> tracker = ChangeTracker::for_(serial_);
    std::string epoch = RefreshEpoch::read(serial_);
    // An anchor from another refresh epoch, or one that cannot be read, drops the tracker's
    // baselines, and the host is told the anchor expired.
    if (ChangeTracker::epoch(anchor) != epoch) {
        fp::logLine("Korvel[ext]: working-set anchor expired (refresh) for " + serial_);
        tracker->reset(epoch);
        observer.finishEnumeratingWithError(
            fp::fileProviderError(fp::FileProviderErrorCode::syncAnchorExpired));
        return;
    }
    tracker->adoptEpoch(epoch);
    // Collection advances the generation when it finds anything, so the anchor built afterwards
    // carries the new generation.
    ChangeTracker::Changes changes = tracker->collectChanges(serial_);
    if (!changes.updated.empty())
        observer.didUpdateItems(
            std::vector<fp::ItemRef>(changes.updated.begin(), changes.updated.end()));
    if (!changes.deleted.empty()) observer.didDeleteItemsWithIdentifiers(changes.deleted);
    observer.finishEnumeratingChangesUpToSyncAnchor(tracker->currentAnchor(epoch), false);
}

void PLEnumerator::currentSyncAnchor(
    const std::function<void(const std::optional<fp::SyncAnchor>&)>& completion) {
    // Because the epoch read now is adopted, a later enumerateChanges with this anchor passes the
    // epoch test unless a refresh comes in between.
    std::string epoch = RefreshEpoch::read(serial_);
    std::shared_ptr<ChangeTracker> tracker = ChangeTracker::for_(serial_);
    tracker->adoptEpoch(epoch);
    completion(tracker->currentAnchor(epoch));
}

PLSearchEnumerator::PLSearchEnumerator(std::string query, std::string serial)
    : query_(std::move(query)), serial_(std::move(serial)) {}

void PLSearchEnumerator::enumerateSearchResults(fp::SearchObserver& observer, const fp::Page&) {
    SearchAnswer answer = RPC::search(query_, "", serial_);
    std::vector<PLSearchResultRef> results = ingestSearch(answer.entries, answer.root);
    observer.didEnumerateSearchResults(
        std::vector<fp::SearchResultRef>(results.begin(), results.end()));
    observer.finishEnumeratingUpToPage(std::nullopt);
}

}  // namespace korvel_finder
