/*
 * Serves the host's file-provider calls for one phone by turning them into requests to the device
 * host agent, and wakes the host when the phone's change tracker reports news. Look-ups go through
 * the process-wide item cache first and fall back to listing the parent folder, whose entries
 * `ingest` caches. Content and thumbnails arrive as files the agent stages inside the app group's
 * container. `create` must start the poll timer only after a shared owner exists. `invalidate`,
 * which the destructor also calls, takes the timer out under its lock and cancels it.
 */
#include "finder/extension/extension.hpp"

#include <chrono>

#include "finder/extension/answer_values.hpp"
#include "finder/extension/change_tracker.hpp"
#include "finder/extension/enumerators.hpp"
#include "finder/extension/item_cache.hpp"
#include "finder/extension/items.hpp"
#include "finder/extension/rpc.hpp"
#include "finder/extension/signals.hpp"
#include "finder/platform/files.hpp"
#include "finder/platform/log.hpp"
#include "finder/platform/paths.hpp"
#include "finder/platform/services.hpp"

namespace korvel_finder {

std::shared_ptr<FileProviderExtension> FileProviderExtension::create(fp::Domain domain) {
    // Not make_shared: the constructor is the class's own.
    std::shared_ptr<FileProviderExtension> self(new FileProviderExtension(std::move(domain)));
    // Only once a shared owner exists can the timer hold a weak reference.
    self->startPolling();
    return self;
}

std::shared_ptr<fp::ReplicatedExtension> makeExtension(const fp::Domain& domain) {
    return FileProviderExtension::create(domain);
}

FileProviderExtension::FileProviderExtension(fp::Domain domain) : domain_(std::move(domain)) {}

// The destructor only stops the timer; the item cache, root table and trackers stay for a later
// object of the same phone.
FileProviderExtension::~FileProviderExtension() {
    invalidate();
}

std::string FileProviderExtension::deviceSerial() const {
    return domain_.identifier;
}

void FileProviderExtension::startPolling() {
    const std::string serial = deviceSerial();
    std::weak_ptr<FileProviderExtension> weak = weak_from_this();
    // The tick captures only the serial and a weak reference, so it reads the phone's tokens and
    // tracker without the object and needs the object only to signal.
    auto tick = [serial, weak] {
        std::shared_ptr<ChangeTracker> tracker = ChangeTracker::for_(serial);
        // Both tokens are noted every tick, whatever the first gave.
        bool events = tracker->notePhoneEvents(PhoneEvents::read(serial));
        bool recheck = tracker->noteRecheck(Recheck::read(serial));
        // Due work and the refresh epoch are checked only when neither token changed; any one of
        // the four wakes the host.
        bool wake = events || recheck || tracker->hasDueWork(fp::now()) ||
                    RefreshEpoch::read(serial) != tracker->lastSeenEpoch();
        if (!wake) return;
        // Once the object is gone the lock fails and the tick ends without signalling.
        if (std::shared_ptr<FileProviderExtension> self = weak.lock()) self->signalWorkingSet();
    };
    using Seconds = fp::TimerFactory::Seconds;
    // The first fire and each repeat both wait the tracker's poll interval, with one second of
    // leeway. The timer is made outside the lock and stored under it, since `invalidate` may run
    // on another thread.
    std::unique_ptr<fp::Timer> timer = fp::services().timers->schedule(
        Seconds(ChangeTracker::pollInterval), Seconds(ChangeTracker::pollInterval),
        Seconds(kTimerLeeway), std::move(tick));
    std::lock_guard guard(timerLock_);
    pollTimer_ = std::move(timer);
}

void FileProviderExtension::invalidate() {
    std::unique_ptr<fp::Timer> timer;
    {
        std::lock_guard guard(timerLock_);
        // Moving the timer out leaves null behind, so a second `invalidate` finds nothing to
        // cancel.
        timer = std::move(pollTimer_);
    }
    // Cancelled outside the lock: cancelling waits for a tick under way.
    if (timer) timer->cancel();
}

void FileProviderExtension::signalWorkingSet() {
    // Without a manager for the domain nothing is signalled; the signal's error, if any, is
    // dropped.
    std::shared_ptr<fp::Manager> manager = fp::services().managers->managerForDomain(domain_);
    if (!manager) return;
    manager->signalEnumerator(fp::kWorkingSet, [](const std::optional<fp::Error>&) {});
}

fp::ItemRef FileProviderExtension::rootItem() const {
    // Built anew on each call: identifier and parent are both the root container, named after the
    // domain's display name, a folder of size 0 with no date.
    return std::make_shared<PLItem>(fp::kRootContainer, fp::kRootContainer, domain_.displayName,
                                    true, 0, std::nullopt);
}

std::shared_ptr<fp::Progress> FileProviderExtension::item(const fp::ItemIdentifier& id,
                                                          const fp::Request&,
                                                          fp::ItemCompletion completion) {
    // The root is answered without a request; every other identifier goes through `lookupItem`.
    // The completion runs before the progress object is returned.
    if (id == fp::kRootContainer) {
        completion(rootItem(), std::nullopt);
    } else {
        auto [item, error] = lookupItem(id);
        completion(std::move(item), std::move(error));
    }
    return std::make_shared<fp::Progress>();
}

FileProviderExtension::Lookup FileProviderExtension::lookupItem(const fp::ItemIdentifier& id) {
    if (PLItemRef cached = ItemCache::shared().get(id)) return {cached, std::nullopt};
    // On a cache miss the whole parent folder is listed once, from offset 0 and up to
    // `kWholeFolder` entries: for "/sdcard/DCIM/a.jpg" that is "/sdcard/DCIM". Every entry is
    // cached, so siblings looked up next need no request.
    std::string parent = fp::deletingLastPathComponent(id.text);
    std::optional<Listing> listing = RPC::list(parent, 0, kWholeFolder, deviceSerial(), false);
    // No listing at all is reported as unreachable; a listing that lacks the item gives
    // noSuchItem.
    if (!listing)
        return {nullptr, fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable)};
    ingest(listing->entries, parent, listing->root);
    if (PLItemRef found = ItemCache::shared().get(id)) return {found, std::nullopt};
    return {nullptr, fp::fileProviderError(fp::FileProviderErrorCode::noSuchItem)};
}

std::shared_ptr<fp::Progress> FileProviderExtension::fetchContents(
    const fp::ItemIdentifier& id, const std::optional<fp::ItemVersion>&, const fp::Request&,
    fp::FetchCompletion completion) {
    // The look-up comes first, so a failure returns its error before any pull and a success hands
    // the item to the completion; the requested version is not used.
    auto [item, error] = lookupItem(id);
    if (!item) {
        completion(std::nullopt, nullptr, std::move(error));
        return std::make_shared<fp::Progress>();
    }
    std::optional<Json> answer = RPC::pull(id.text, deviceSerial(), kPullTimeout);
    // Only an answer with "ok" true and a staged path inside the app group's container counts.
    std::optional<std::string> staged =
        answer && isTrue(*answer, "ok") ? stagedPath(*answer) : std::nullopt;
    if (staged) {
        // The host takes the file from here; it is neither read nor removed.
        completion(*staged, std::move(item), std::nullopt);
        return std::make_shared<fp::Progress>();
    }
    // The reason is only logged (the answer's "error" text, else "timeout"); the host gets
    // serverUnreachable whatever it was.
    std::string reason = answer ? textMember(*answer, "error").value_or("timeout") : "timeout";
    fp::logLine("Korvel[ext]: fetch failed for " + id.text + ": " + reason);
    completion(std::nullopt, nullptr,
               fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable));
    return std::make_shared<fp::Progress>();
}

std::shared_ptr<fp::Progress> FileProviderExtension::fetchThumbnails(
    const std::vector<fp::ItemIdentifier>& ids, fp::Size, fp::ThumbnailCompletion perThumbnail,
    fp::FinalCompletion completion) {
    // Progress counts one unit per identifier; the task holds a strong reference to the object
    // until it has called the final completion.
    auto progress = std::make_shared<fp::Progress>(static_cast<int64_t>(ids.size()));
    fp::services().userInitiated->async([self = shared_from_this(), ids, progress,
                                         perThumbnail = std::move(perThumbnail),
                                         completion = std::move(completion)] {
        const std::string serial = self->deviceSerial();
        // One after another: the phone serves one transfer at a time anyway,
        // and a cancelled batch stops before its next request.
        for (const fp::ItemIdentifier& id : ids) {
            if (progress->isCancelled()) break;
            std::optional<Json> answer = RPC::thumb(id.text, serial, kThumbTimeout);
            std::optional<fp::Bytes> image;
            if (answer && isTrue(*answer, "ok"))
                if (std::optional<std::string> staged = stagedPath(*answer))
                    if (std::optional<std::string> bytes = fp::readFile(*staged))
                        image = fp::bytesOf(*bytes);
            // Each identifier reached gets one call with no error: an image, or none when the
            // agent failed or the staged file could not be read.
            perThumbnail(id, std::move(image), std::nullopt);
            progress->addCompletedUnits(1);
        }
        // A cancelled batch ends with userCancelled, even if every identifier had already been
        // done.
        if (progress->isCancelled())
            completion(fp::cocoaError(fp::CocoaErrorCode::userCancelled));
        else
            completion(std::nullopt);
    });
    return progress;
}

std::unique_ptr<fp::Enumerator> FileProviderExtension::enumerator(
    const fp::ItemIdentifier& container, const fp::Request&) {
    // A new enumerator on each call, given the container and this phone's serial.
    return std::make_unique<PLEnumerator>(container, deviceSerial());
}

std::unique_ptr<fp::SearchEnumerator> FileProviderExtension::searchEnumerator(
    const fp::StringSearchRequest& request) {
    return std::make_unique<PLSearchEnumerator>(request.query, deviceSerial());
}

}  // namespace korvel_finder
