/*
 * Keeps one change tracker per phone serial in a process-wide registry and carries out the
 * tracker's bookkeeping: loading and saving baselines as JSON, following the phone-event and
 * recheck tokens, building and splitting sync anchors, counting open enumerators and turning
 * enumerated pages into baselines. Each mutator changes the maps under the tracker's lock,
 * releases it, then calls saveBaselines. Write, move and delete notes patch the baselines in
 * place, so a later check compares against the item as it now stands.
 */
#include "finder/extension/change_tracker.hpp"

#include "finder/extension/signals.hpp"
#include "finder/platform/files.hpp"
#include "finder/platform/log.hpp"
#include "finder/platform/services.hpp"
#include "lib/json.hpp"
#include "lib/utf8.hpp"

namespace korvel_finder {
namespace {

// Maps each serial to its one tracker; `lock` guards `trackers`, so two threads asking for the
// same serial get the same instance.
struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<ChangeTracker>> trackers;
};

// Never destroyed: trackers are used by detached work until the process ends.
Registry& registry() {
    // Allocated once and never freed, so the registry is never torn down during static destruction
    // at exit.
    static Registry* r = new Registry;
    return *r;
}

// With no group container there is no file either, and every save stops before writing.
std::optional<std::string> baselineFileFor(const std::string& serial) {
    // A serial that cannot be a file name gets no file: its baselines live in
    // memory only.
    if (!isSafeFileName(serial)) return std::nullopt;
    std::optional<std::string> container = fp::groupContainer();
    if (!container) return std::nullopt;
    return *container + "/rpc/baselines/" + serial + ".json";
}

bool isPrefixedBy(const std::string& key, const std::string& prefix) {
    return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::optional<std::string> encodeBaselines(const ChangeTracker::Baselines& baselines,
                                           size_t* leftOut) {
    using korvel_core::is_valid_utf8;
    size_t dropped = 0;
    korvel_core::Json doc = korvel_core::Json::object();
    for (const auto& [key, stamps] : baselines) {
        // A folder whose key is not UTF-8 is skipped with all its children, yet counts as one left
        // out, however many children it had.
        if (!is_valid_utf8(key)) {
            ++dropped;
            continue;
        }
        korvel_core::Json folder = korvel_core::Json::object();
        for (const auto& [id, s] : stamps) {
            if (is_valid_utf8(id) && is_valid_utf8(s))
                folder[id] = s;
            else
                ++dropped;
        }
        doc[key] = std::move(folder);
    }
    if (leftOut) *leftOut = dropped;
    auto text = korvel_core::write_json(doc);
    if (!text.ok()) return std::nullopt;
    return std::move(*text);
}

std::optional<ChangeTracker::Baselines> decodeBaselines(std::string_view text) {
    auto doc = korvel_core::parse_json(text);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    ChangeTracker::Baselines out;
    for (const auto& [key, folder] : doc->items()) {
        if (!folder.is_object()) return std::nullopt;
        // A folder with no children still gets an empty Stamps entry, so it keeps counting as
        // having a baseline.
        ChangeTracker::Stamps& stamps = out[key];
        for (const auto& [id, s] : folder.items()) {
            if (!s.is_string()) return std::nullopt;
            stamps[id] = s.get<std::string>();
        }
    }
    return out;
}

std::shared_ptr<ChangeTracker> ChangeTracker::for_(const std::string& serial) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.trackers.find(serial);
    if (it != r.trackers.end()) return it->second;
    auto tracker = std::make_shared<ChangeTracker>(serial);
    r.trackers.emplace(serial, tracker);
    return tracker;
}

ChangeTracker::ChangeTracker(const std::string& serial) : baselineFile_(baselineFileFor(serial)) {
    if (!baselineFile_) return;
    std::optional<std::string> text = fp::readFile(*baselineFile_);
    if (!text) return;
    // All or nothing: a file of any other shape leaves the baselines empty,
    // and the next save replaces it.
    if (auto loaded = decodeBaselines(*text)) baselines_ = std::move(*loaded);
}

bool ChangeTracker::notePhoneEvents(const std::optional<std::string>& token) {
    std::lock_guard guard(lock_);
    // Compares the optionals: going from none to "a" counts as a change, "a" to "a" does not, and
    // "a" back to none is recorded but forces nothing; recording it also makes checkGap fall back
    // to the minimum gap.
    if (token == seenPhoneEvents_) return false;
    seenPhoneEvents_ = token;
    if (!token) return false;
    for (const std::string& key : watchedContainers(fp::now())) forcedChecks_.insert(key);
    fullRecheckPending_ = true;
    return true;
}

bool ChangeTracker::noteRecheck(const std::string& token) {
    std::lock_guard guard(lock_);
    if (seenRecheck_ && *seenRecheck_ == token) return false;
    // Only a first reading that is empty is ignored: a first "x" forces every folder with a
    // baseline, while a first "" is just remembered, so a later "x" counts as a change.
    bool first = !seenRecheck_;
    seenRecheck_ = token;
    // The first reading of an empty or missing file is no request.
    if (first && token.empty()) return false;
    for (const auto& [key, stamps] : baselines_) forcedChecks_.insert(key);
    return !forcedChecks_.empty();
}

std::string ChangeTracker::lastSeenEpoch() {
    std::lock_guard guard(lock_);
    return seenEpoch_;
}

void ChangeTracker::adoptEpoch(const std::string& epoch) {
    std::lock_guard guard(lock_);
    seenEpoch_ = epoch;
}

// Open-enumerator counts, pending pages, the generation and the seen tokens survive; an open
// folder stays watched, and its first check after the reset, having no baseline, reports every
// child as updated.
void ChangeTracker::reset(const std::string& epoch) {
    {
        std::lock_guard guard(lock_);
        baselines_.clear();
        lastEnumerated_.clear();
        nextCheck_.clear();
        forcedChecks_.clear();
        pendingDeletes_.clear();
        seenEpoch_ = epoch;
    }
    saveBaselines();
}

fp::SyncAnchor ChangeTracker::currentAnchor(const std::string& epoch) {
    std::lock_guard guard(lock_);
    // With epoch "e1" and generation 4, the anchor's bytes are "e1|4".
    return fp::SyncAnchor{fp::bytesOf(epoch + "|" + std::to_string(generation_))};
}

std::optional<std::string> ChangeTracker::epoch(const fp::SyncAnchor& anchor) {
    std::string text = fp::textOf(anchor.bytes);
    if (!korvel_core::is_valid_utf8(text)) return std::nullopt;
    // The last bar is the split point, so an epoch that itself contains "|" comes back whole:
    // "a|b|7" gives "a|b".
    size_t bar = text.rfind('|');
    if (bar == std::string::npos) return std::nullopt;
    return text.substr(0, bar);
}

void ChangeTracker::advanceGeneration() {
    std::lock_guard guard(lock_);
    ++generation_;
}

void ChangeTracker::enumeratorOpened(const std::string& key) {
    std::lock_guard guard(lock_);
    ++openEnumerators_[key];
}

void ChangeTracker::enumeratorClosed(const std::string& key) {
    std::lock_guard guard(lock_);
    auto it = openEnumerators_.find(key);
    // A close with no matching open yields 0 and leaves the map untouched; when the count reaches
    // zero the key is erased, which takes the folder out of the watched set.
    int64_t n = (it == openEnumerators_.end() ? 1 : it->second) - 1;
    if (n > 0)
        openEnumerators_[key] = n;
    else if (it != openEnumerators_.end())
        openEnumerators_.erase(it);
}

void ChangeTracker::enumeratedPage(const std::string& key, const std::vector<PLItemRef>& items,
                                   bool first) {
    std::lock_guard guard(lock_);
    // Pages accumulate per folder key until enumerated() moves them into the baseline.
    if (first) pages_[key].clear();
    Stamps& page = pages_[key];
    for (const PLItemRef& item : items) page[item->id().text] = stamp(*item);
}

void ChangeTracker::enumerated(const std::string& key) {
    {
        std::lock_guard guard(lock_);
        auto it = pages_.find(key);
        Stamps gathered;
        if (it != pages_.end()) {
            // With no pages gathered, the folder still gets an empty baseline, so its next check
            // reports every child as updated.
            gathered = std::move(it->second);
            pages_.erase(it);
        }
        baselines_[key] = std::move(gathered);
        fp::Date now = fp::now();
        lastEnumerated_[key] = now;
        nextCheck_[key] = now + checkGap();
    }
    saveBaselines();
}

void ChangeTracker::noteWritten(const PLItem& item, const std::string& in) {
    {
        std::lock_guard guard(lock_);
        auto it = baselines_.find(in);
        // Only folders that already have a baseline are patched; a write into a folder never
        // listed leaves nothing to compare against.
        if (it != baselines_.end()) it->second[item.id().text] = stamp(item);
    }
    saveBaselines();
}

void ChangeTracker::noteMoved(const std::string& from, const std::vector<std::string>& staleIds,
                              const PLItem& to, const std::string& in,
                              const std::string& oldContainer) {
    {
        std::lock_guard guard(lock_);
        // Removing the old identifier from every folder means no later check reports it as
        // deleted.
        for (auto& [key, stamps] : baselines_) stamps.erase(from);
        auto it = baselines_.find(in);
        if (it != baselines_.end()) it->second[to.id().text] = stamp(to);
        dropBaselines(from);
        // Queued rather than reported now: collectChanges hands these to the host with its next
        // batch of changes.
        for (const std::string& id : staleIds)
            if (id != from) pendingDeletes_.insert(id);
        forcedChecks_.insert(in);
        forcedChecks_.insert(oldContainer);
        if (to.isFolder()) forcedChecks_.insert(to.id().text);
    }
    saveBaselines();
}

void ChangeTracker::noteDeleted(const std::string& id) {
    {
        std::lock_guard guard(lock_);
        // Once the id is gone from every folder's stamps, a later complete listing does not report
        // it a second time.
        for (auto& [key, stamps] : baselines_) stamps.erase(id);
        dropBaselines(id);
    }
    saveBaselines();
}

void ChangeTracker::saveBaselines() {
    Baselines copy;
    {
        std::lock_guard guard(lock_);
        copy = baselines_;
    }
    if (!baselineFile_) return;
    size_t leftOut = 0;
    std::optional<std::string> text = encodeBaselines(copy, &leftOut);
    if (!text) return;
    if (leftOut > 0 && !loggedLeftOut_.exchange(true))
        fp::logLine("Korvel[ext]: " + std::to_string(leftOut) +
                    " folder or item names that are not UTF-8 left out of " + *baselineFile_);
    size_t slash = baselineFile_->rfind('/');
    fp::createFolders(baselineFile_->substr(0, slash));
    fp::writeAtomically(*baselineFile_, *text);
}

ChangeTracker::State ChangeTracker::state() {
    std::lock_guard guard(lock_);
    return State{baselineFile_,       baselines_,       pages_,           seenRecheck_,
                 fullRecheckPending_, lastFullRecheck_, openEnumerators_, lastEnumerated_,
                 nextCheck_,          forcedChecks_,    pendingDeletes_,  generation_,
                 seenEpoch_,          seenPhoneEvents_};
}

double ChangeTracker::checkGap() const {
    // Once a phone-event token has been seen, polling slows to once a minute and token changes
    // force the rechecks; before that, watched folders are checked every 3 seconds.
    return seenPhoneEvents_ ? eventFallbackGap : minimumGap;
}

std::set<std::string> ChangeTracker::watchedContainers(fp::Date now) const {
    std::set<std::string> out;
    // A folder is watched while any enumerator holds it open, or for 120 seconds after its last
    // full enumeration: one enumerated at t=0 stops being watched at t=120.
    for (const auto& [key, count] : openEnumerators_) out.insert(key);
    for (const auto& [key, when] : lastEnumerated_)
        if (now - when < recentWindow) out.insert(key);
    return out;
}

void ChangeTracker::dropBaselines(const std::string& under) {
    // The trailing "/" makes "DCIM" drop "DCIM/Camera" but not "DCIMX"; open-enumerator counts and
    // pending pages are left as they are.
    std::string prefix = under + "/";
    for (auto it = baselines_.begin(); it != baselines_.end();) {
        const std::string& key = it->first;
        if (key == under || isPrefixedBy(key, prefix)) {
            lastEnumerated_.erase(key);
            nextCheck_.erase(key);
            it = baselines_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace korvel_finder
