/*
 * Drives an extension as the system host would and records each answer into plain structs for a
 * test to inspect. Observer adapters collect enumeration, change and search callbacks into pages,
 * change sets and search results, and folder enumerators stay open in a map keyed by container
 * until closed or the host is destroyed. Background writes and thumbnail fetches count as
 * outstanding under a mutex until their completion arrives, and settle drains a manual queue, then
 * waits on a condition variable for that count to reach zero. The working-set anchor is kept
 * between syncs and replaced wherever an enumeration finishes.
 */
#include "testing/provider/scripted_host.hpp"

#include <chrono>
#include <stdexcept>

namespace korvel_testing {
namespace {

class PageObserver final : public fp::EnumerationObserver {
  public:
    explicit PageObserver(ScriptedHost::Page& out) : out_(out) {}
    // Batches are appended, so an enumerator that reports items in several calls still yields one
    // page.
    void didEnumerateItems(const std::vector<fp::ItemRef>& items) override {
        out_.items.insert(out_.items.end(), items.begin(), items.end());
    }
    void finishEnumeratingUpToPage(const std::optional<fp::Page>& next) override {
        out_.next = next;
    }
    void finishEnumeratingWithError(const fp::Error& error) override { out_.error = error; }

  private:
    ScriptedHost::Page& out_;
};

// The finishing anchor is kept apart from the changes so syncWorkingSet moves its stored anchor
// only when one actually came.
class ChangeRecorder final : public fp::ChangeObserver {
  public:
    ScriptedHost::Changes changes;
    std::optional<fp::SyncAnchor> finishedAt;

    void didUpdateItems(const std::vector<fp::ItemRef>& items) override {
        changes.updated.insert(changes.updated.end(), items.begin(), items.end());
    }
    void didDeleteItemsWithIdentifiers(const std::vector<fp::ItemIdentifier>& ids) override {
        changes.deleted.insert(changes.deleted.end(), ids.begin(), ids.end());
    }
    // The flag passed with the anchor is ignored.
    void finishEnumeratingChangesUpToSyncAnchor(const fp::SyncAnchor& anchor, bool) override {
        finishedAt = anchor;
    }
    void finishEnumeratingWithError(const fp::Error& error) override { changes.error = error; }
};

class SearchRecorder final : public fp::SearchObserver {
  public:
    explicit SearchRecorder(ScriptedHost::Search& out) : out_(out) {}
    void didEnumerateSearchResults(const std::vector<fp::SearchResultRef>& results) override {
        out_.results.insert(out_.results.end(), results.begin(), results.end());
    }
    void finishEnumeratingUpToPage(const std::optional<fp::Page>& next) override {
        // Counting finishes lets a test see whether the search finished once, more than once or
        // never.
        ++out_.finishes;
        out_.next = next;
    }

  private:
    ScriptedHost::Search& out_;
};

}  // namespace

std::shared_ptr<HostItem> HostItem::folder(fp::ItemIdentifier parent, std::string name) {
    auto item = std::make_shared<HostItem>();
    item->parent = std::move(parent);
    item->name = std::move(name);
    // Only folders get a content type here; size, date and identifier stay empty for both kinds.
    item->type = fp::ContentType::folder();
    return item;
}

std::shared_ptr<HostItem> HostItem::file(fp::ItemIdentifier parent, std::string name) {
    auto item = std::make_shared<HostItem>();
    item->parent = std::move(parent);
    item->name = std::move(name);
    return item;
}

ScriptedHost::ScriptedHost(fp::Domain domain, fp::ExtensionFactory factory,
                           fp::ManagerRegistry& managers, HostParts parts)
    : domain_(std::move(domain)), managers_(managers), parts_(parts) {
    // Timers that already exist are skipped: with two scheduled before this host, timerIndex_ is
    // 2, so tick fires the first timer the extension schedules.
    if (parts_.timers) timerIndex_ = parts_.timers->count();
    extension_ = factory(domain_);
    // The weak reference lets extensionAlive tell whether anything besides the host still holds
    // the extension after release.
    weak_ = extension_;
}

ScriptedHost::~ScriptedHost() {
    // Clearing destroys the enumerators without calling their invalidate, unlike close, and does
    // so before the extension is invalidated.
    open_.clear();
    release();
}

void ScriptedHost::release() {
    // A second call, or destruction after an explicit release, does nothing.
    if (!extension_) return;
    extension_->invalidate();
    extension_.reset();
}

fp::Enumerator& ScriptedHost::open(const fp::ItemIdentifier& container) {
    auto it = open_.find(container);
    if (it == open_.end())
        it = open_.emplace(container, extension_->enumerator(container, fp::Request{})).first;
    return *it->second;
}

std::unique_ptr<fp::Enumerator> ScriptedHost::enumerator(const fp::ItemIdentifier& container) {
    // Not stored in open_, so the host never invalidates it; that is left to the caller.
    return extension_->enumerator(container, fp::Request{});
}

ScriptedHost::Page ScriptedHost::listPage(const fp::ItemIdentifier& container,
                                          const fp::Page& page) {
    Page out;
    PageObserver observer(out);
    open(container).enumerateItems(observer, page);
    return out;
}

ScriptedHost::Listing ScriptedHost::list(const fp::ItemIdentifier& container) {
    Listing out;
    // Each page token is recorded as text and handed back; a folder answered in three pages gives
    // two tokens.
    fp::Page page = fp::kInitialPageSortedByName;
    for (;;) {
        Page one = listPage(container, page);
        out.items.insert(out.items.end(), one.items.begin(), one.items.end());
        // Items of the failing page were already appended before the error is returned.
        if (one.error) {
            out.error = one.error;
            return out;
        }
        if (!one.next) return out;
        out.tokens.push_back(fp::textOf(one.next->bytes));
        page = *one.next;
    }
}

void ScriptedHost::close(const fp::ItemIdentifier& container) {
    auto it = open_.find(container);
    if (it == open_.end()) return;
    it->second->invalidate();
    open_.erase(it);
}

ScriptedHost::Changes ScriptedHost::syncWorkingSet() {
    fp::Enumerator& workingSet = open(fp::kWorkingSet);
    auto current = [&] {
        // The answer is written straight into anchor_, so the lookup takes effect only once the
        // extension has called back.
        workingSet.currentSyncAnchor(
            [&](const std::optional<fp::SyncAnchor>& anchor) { anchor_ = anchor; });
    };
    if (!anchor_) current();
    ChangeRecorder first;
    // With no anchor known even after asking, an empty anchor is sent.
    workingSet.enumerateChanges(first, anchor_.value_or(fp::SyncAnchor{}));
    // On an error with no finishing anchor, the stored anchor stays where it was.
    if (first.finishedAt) anchor_ = first.finishedAt;
    // Any outcome but an expired anchor, other errors included, is returned as it came.
    if (!first.changes.error ||
        first.changes.error->code != int64_t(fp::FileProviderErrorCode::syncAnchorExpired))
        return first.changes;

    // As the system does: start again from the extension's current anchor.
    current();
    ChangeRecorder again;
    workingSet.enumerateChanges(again, anchor_.value_or(fp::SyncAnchor{}));
    if (again.finishedAt) anchor_ = again.finishedAt;
    // There is no third attempt: an error from the retry ends up in changes.error alongside
    // expired.
    again.changes.expired = true;
    return again.changes;
}

size_t ScriptedHost::workingSetSignals() const {
    size_t n = 0;
    for (const fp::EnumeratorSignal& s : managers_.signals())
        if (s.domain == domain_.identifier && s.container == fp::kWorkingSet) ++n;
    return n;
}

std::vector<ScriptedHost::Changes> ScriptedHost::answerSignals() {
    std::vector<Changes> out;
    // With three signals recorded and one answered, two syncs run; each starts from the anchor the
    // previous one left, so later ones may find nothing.
    for (size_t n = workingSetSignals(); answeredSignals_ < n; ++answeredSignals_)
        out.push_back(syncWorkingSet());
    return out;
}

ScriptedHost::ItemAnswer ScriptedHost::item(const fp::ItemIdentifier& id) {
    ItemAnswer out;
    // The answer is filled through a reference capture, so it holds only what the extension
    // reported before item returned; completions of 0 or 2 show a missing or doubled callback.
    extension_->item(id, fp::Request{}, [&](fp::ItemRef item, std::optional<fp::Error> error) {
        out.item = std::move(item);
        out.error = std::move(error);
        ++out.completions;
    });
    return out;
}

ScriptedHost::Contents ScriptedHost::fetchContents(const fp::ItemIdentifier& id) {
    Contents out;
    extension_->fetchContents(
        id, std::nullopt, fp::Request{},
        [&](std::optional<fp::FileURL> url, fp::ItemRef item, std::optional<fp::Error> error) {
            out.url = std::move(url);
            out.item = std::move(item);
            out.error = std::move(error);
            ++out.completions;
        });
    return out;
}

void ScriptedHost::started() {
    std::lock_guard lock(mutex_);
    // Only thumbnail fetches end through finished; writes decrement the count in completed
    // instead.
    ++outstanding_;
}

void ScriptedHost::finished() {
    std::lock_guard lock(mutex_);
    --outstanding_;
    callbacks_.notify_all();
}

void ScriptedHost::publish(WriteCall& call, std::shared_ptr<fp::Progress> progress) {
    std::lock_guard lock(mutex_);
    // Storing the progress under the lock and notifying wakes a completed call that may already be
    // waiting for it.
    call.progress = std::move(progress);
    callbacks_.notify_all();
}

void ScriptedHost::completed(WriteCall& call) {
    std::unique_lock lock(mutex_);
    // On real threads the task may call back before the call that started it
    // has returned its progress object.
    callbacks_.wait(lock, [&] { return call.progress != nullptr; });
    // The units done are read at the moment of completion, before anything later can change them.
    call.completedUnitsAtCompletion = call.progress->completedUnitCount();
    ++call.completions;
    // The decrement happens here rather than through finished because the lock is already held
    // across the wait.
    --outstanding_;
    callbacks_.notify_all();
}

fp::WriteCompletion ScriptedHost::recordInto(const std::shared_ptr<WriteCall>& call) {
    // The completion holds the call record alive even if the test drops its pointer, and holds the
    // host by pointer, so the host must outlive any pending completion.
    return [this, call](fp::ItemRef item, uint32_t stillToUpload, bool shouldFetch,
                        std::optional<fp::Error> error) {
        call->item = std::move(item);
        call->stillToUpload = stillToUpload;
        call->shouldFetchContent = shouldFetch;
        call->error = std::move(error);
        completed(*call);
    };
}

std::shared_ptr<ScriptedHost::WriteCall> ScriptedHost::create(
    std::shared_ptr<HostItem> itemTemplate, std::optional<fp::FileURL> contents) {
    auto call = std::make_shared<WriteCall>();
    // Counting before the extension is called means a completion arriving on another thread first
    // cannot take the count below zero or let settle return early.
    started();
    publish(*call, extension_->createItem(std::move(itemTemplate), 0, contents, 0, fp::Request{},
                                          recordInto(call)));
    return call;
}

std::shared_ptr<ScriptedHost::WriteCall> ScriptedHost::modify(std::shared_ptr<HostItem> item,
                                                              uint32_t changedFields,
                                                              std::optional<fp::FileURL> contents) {
    auto call = std::make_shared<WriteCall>();
    started();
    publish(*call, extension_->modifyItem(std::move(item), fp::ItemVersion{}, changedFields,
                                          contents, 0, fp::Request{}, recordInto(call)));
    return call;
}

std::shared_ptr<ScriptedHost::WriteCall> ScriptedHost::remove(const fp::ItemIdentifier& id) {
    auto call = std::make_shared<WriteCall>();
    started();
    publish(*call, extension_->deleteItem(id, fp::ItemVersion{}, 0, fp::Request{},
                                          [this, call](std::optional<fp::Error> error) {
                                              call->error = std::move(error);
                                              completed(*call);
                                          }));
    return call;
}

std::shared_ptr<ScriptedHost::ThumbnailCall> ScriptedHost::fetchThumbnails(
    const std::vector<fp::ItemIdentifier>& ids) {
    auto* thumbnailing = dynamic_cast<fp::Thumbnailing*>(extension_.get());
    // Throws std::logic_error when the extension does not implement thumbnailing.
    if (!thumbnailing) throw std::logic_error("the extension makes no thumbnails");
    auto call = std::make_shared<ThumbnailCall>();
    started();
    call->progress = thumbnailing->fetchThumbnails(
        ids, fp::Size{256, 256},
        [call](const fp::ItemIdentifier& id, std::optional<fp::Bytes> image,
               std::optional<fp::Error> error) {
            // Each per-item answer is appended; only the final completion ends the outstanding
            // call.
            call->each.push_back({id, std::move(image), std::move(error)});
        },
        [this, call](std::optional<fp::Error> error) {
            call->final = std::move(error);
            ++call->finals;
            finished();
        });
    return call;
}

void ScriptedHost::settle() {
    // With a manual queue the queued tasks run here first, on this thread, so their completions
    // arrive before the wait begins.
    if (parts_.userInitiated) parts_.userInitiated->drain();
    std::unique_lock lock(mutex_);
    // If the count has not reached zero within one minute, std::runtime_error is thrown.
    if (!callbacks_.wait_for(lock, std::chrono::minutes(1), [&] { return outstanding_ == 0; }))
        throw std::runtime_error("the extension never called back");
}

ScriptedHost::Search ScriptedHost::search(const std::string& query) {
    auto* searching = dynamic_cast<fp::Searching*>(extension_.get());
    if (!searching) throw std::logic_error("the extension does not search");
    Search out;
    SearchRecorder recorder(out);
    auto enumerator = searching->searchEnumerator(fp::StringSearchRequest{query});
    // Only the initial page is requested; the next page is recorded but never followed, and the
    // enumerator is invalidated straight after.
    enumerator->enumerateSearchResults(recorder, fp::kInitialPageSortedByName);
    enumerator->invalidate();
    return out;
}

bool ScriptedHost::tick() {
    // Both tick and timer throw std::logic_error when the host was built without manual timers.
    if (!parts_.timers) throw std::logic_error("the host has no timers to fire");
    return parts_.timers->fire(timerIndex_);
}

ManualTimers::Scheduled ScriptedHost::timer() const {
    if (!parts_.timers) throw std::logic_error("the host has no timers to look at");
    return parts_.timers->scheduled(timerIndex_);
}

}  // namespace korvel_testing
