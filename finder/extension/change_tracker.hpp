// The change tracker: one per phone, the memory behind the working set's
// change answers. For every folder the host listed it keeps a baseline (each
// child's change stamp), persisted in "rpc/baselines/<serial>.json" across
// restarts; it knows which folders are watched, which must be checked at
// once and which deletions are still to be reported; it follows the agent's
// signal tokens; and it makes and reads the sync anchors ("epoch|generation").
//
// Folder keys are container keys: "" for the phone's root, else the folder's
// phone path. Child identifiers are phone paths.
//
// Locking: one lock per tracker guards every field; it is not recursive. No
// request and no file write happens under it: the baselines file is written
// from a snapshot after the lock is released, so concurrent saves finish in
// any order, each writing a whole file. The registry's lock may be held while
// a tracker is built (which takes no tracker lock); no tracker lock is held
// while the registry's is taken, nor together with the item cache's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "finder/extension/items.hpp"
#include "finder/platform/types.hpp"

namespace korvel_finder {

class ChangeTracker {
  public:
    // Child identifier → stamp, per folder key.
    using Stamps = std::map<std::string, std::string>;
    using Baselines = std::map<std::string, Stamps>;

    // Seconds.
    static constexpr double pollInterval = 3;
    static constexpr double minimumGap = 3.0;
    static constexpr double eventFallbackGap = 60.0;
    static constexpr double costFactor = 5.0;
    static constexpr double recentWindow = 120.0;
    static constexpr double fullRecheckGap = 10.0;
    // A check lists the whole folder in one request, never page by page.
    static constexpr int64_t checkLimit = 1'000'000;
    // The next check of a folder whose listing got no answer.
    static constexpr double unansweredRetry = 12.0;

    // The phone's tracker, built on first demand and kept for the life of the
    // process.
    static std::shared_ptr<ChangeTracker> for_(const std::string& serial);

    // A tracker as a new process builds it: only the persisted baselines are
    // restored. Users go through `for_`; a test builds one to stand for a
    // restart.
    explicit ChangeTracker(const std::string& serial);

    // True when the phone-event token changed to a present value; the watched
    // folders are then forced and a full recheck is asked for.
    bool notePhoneEvents(const std::optional<std::string>& token);
    // True when the recheck token changed (a first empty reading aside) and
    // at least one folder is now forced: every folder with a baseline.
    bool noteRecheck(const std::string& token);
    std::string lastSeenEpoch();
    void adoptEpoch(const std::string& epoch);
    // Forgets every baseline and schedule for a new refresh epoch. The
    // generation goes on counting.
    void reset(const std::string& epoch);
    fp::SyncAnchor currentAnchor(const std::string& epoch);
    // The text before the anchor's last "|"; none when its bytes are not
    // UTF-8 or hold no "|".
    static std::optional<std::string> epoch(const fp::SyncAnchor& anchor);
    // One step of the generation that anchors carry, once per collection that
    // found changes.
    void advanceGeneration();

    void enumeratorOpened(const std::string& key);
    void enumeratorClosed(const std::string& key);
    // Stamps of one page of a folder enumeration; the first page starts over.
    void enumeratedPage(const std::string& key, const std::vector<PLItemRef>& items, bool first);
    // The enumeration's pages become the folder's baseline; the folder is
    // watched and scheduled.
    void enumerated(const std::string& key);
    void noteWritten(const PLItem& item, const std::string& in);
    void noteMoved(const std::string& from, const std::vector<std::string>& staleIds,
                   const PLItem& to, const std::string& in, const std::string& oldContainer);
    void noteDeleted(const std::string& id);
    // Writes the baselines file from a copy taken under the lock. The caller
    // must not hold the lock. What is not UTF-8 text (a folder key, a child
    // identifier or a stamp) cannot be JSON: it is left out of the file, the
    // first time with a log line, and the rest is saved.
    void saveBaselines();

    // Whether the working set has anything to report or check now: a
    // deletion is pending or a folder is due.
    bool hasDueWork(fp::Date now);
    struct Changes {
        std::vector<PLItemRef> updated;  // in the order found
        std::vector<fp::ItemIdentifier> deleted;
    };
    // Lists every due folder afresh and compares it with its baseline; the
    // pending deletions come along. Never fails: a folder without an answer
    // is only checked again later.
    Changes collectChanges(const std::string& serial);

    // Every field, copied under the lock.
    struct State {
        std::optional<std::string> baselineFile;
        Baselines baselines;
        Baselines pages;
        std::optional<std::string> seenRecheck;
        bool fullRecheckPending = false;
        fp::Date lastFullRecheck;
        std::map<std::string, int64_t> openEnumerators;
        std::map<std::string, fp::Date> lastEnumerated;
        std::map<std::string, fp::Date> nextCheck;
        std::set<std::string> forcedChecks;
        std::set<std::string> pendingDeletes;
        int64_t generation = 0;
        std::string seenEpoch;
        std::optional<std::string> seenPhoneEvents;
    };
    State state();

  private:
    // These expect the caller to hold `lock_`.
    double checkGap() const;
    std::set<std::string> watchedContainers(fp::Date now) const;
    void dropBaselines(const std::string& under);
    // The forced folders, those of a due full recheck and the watched ones
    // past their next check.
    std::set<std::string> dueContainers(fp::Date now) const;
    // One due folder's check: lists it, reports what changed into `out` and
    // schedules its next check.
    void checkContainer(const std::string& key, const std::string& serial, Changes& out,
                        std::set<std::string>& deleted);

    const std::optional<std::string> baselineFile_;
    std::atomic<bool> loggedLeftOut_{false};
    std::mutex lock_;
    Baselines baselines_;
    Baselines pages_;
    std::optional<std::string> seenRecheck_;
    bool fullRecheckPending_ = false;
    fp::Date lastFullRecheck_ = fp::Date::distantPast();
    std::map<std::string, int64_t> openEnumerators_;
    std::map<std::string, fp::Date> lastEnumerated_;
    std::map<std::string, fp::Date> nextCheck_;
    std::set<std::string> forcedChecks_;
    std::set<std::string> pendingDeletes_;
    int64_t generation_ = 0;
    std::string seenEpoch_;
    std::optional<std::string> seenPhoneEvents_;
};

// The baselines file's text for `baselines` (compact JSON), and back: the
// whole file must be an object of objects of strings, or nothing loads. A
// folder whose key is not UTF-8, and a child whose identifier or stamp is
// not, are left out of the text; `leftOut`, when given, counts them.
std::optional<std::string> encodeBaselines(const ChangeTracker::Baselines& baselines,
                                           size_t* leftOut = nullptr);
std::optional<ChangeTracker::Baselines> decodeBaselines(std::string_view text);

}  // namespace korvel_finder
