// The extension's principal object, one per file-provider domain, i.e. per
// phone (identifier = serial, display name = the phone's name). It turns the
// host's calls into requests to the device host agent, hands out the
// enumerators, and runs a poll timer that tells the host when to ask the
// working set for changes.
//
// Made only through `create`: the poll timer's handler holds a weak
// reference, so the timer never keeps the object alive, and each writing or
// thumbnail task holds a strong one until it has called its completion.
//
// Blocking calls (`item`, `fetchContents`) run on the caller's thread; writes
// and thumbnails run as one task each on the user-initiated queue and return
// their progress object at once. The object's own state is the domain and
// the timer; everything else lives in the process-wide item cache, root
// table and change trackers, so a new object for the same phone finds it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "finder/platform/dispatch.hpp"
#include "finder/platform/extension.hpp"

namespace korvel_finder {

class FileProviderExtension : public fp::ReplicatedExtension,
                              public fp::Thumbnailing,
                              public fp::Searching,
                              public std::enable_shared_from_this<FileProviderExtension> {
  public:
    // The object for `domain`, its poll timer running.
    static std::shared_ptr<FileProviderExtension> create(fp::Domain domain);
    ~FileProviderExtension() override;
    FileProviderExtension(const FileProviderExtension&) = delete;
    FileProviderExtension& operator=(const FileProviderExtension&) = delete;

    // The domain's identifier: the serial of every request and the key of
    // the phone's change tracker.
    std::string deviceSerial() const;

    // Stops the poll timer; later calls do nothing more.
    void invalidate() override;

    std::shared_ptr<fp::Progress> item(const fp::ItemIdentifier& id, const fp::Request& request,
                                       fp::ItemCompletion completion) override;
    std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& id,
                                                const std::optional<fp::ItemVersion>& version,
                                                const fp::Request& request,
                                                fp::FetchCompletion completion) override;
    std::unique_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container,
                                               const fp::Request& request) override;
    std::shared_ptr<fp::Progress> fetchThumbnails(const std::vector<fp::ItemIdentifier>& ids,
                                                  fp::Size requestedSize,
                                                  fp::ThumbnailCompletion perThumbnail,
                                                  fp::FinalCompletion completion) override;
    std::unique_ptr<fp::SearchEnumerator> searchEnumerator(
        const fp::StringSearchRequest& request) override;

    // Creating, modifying and deleting (writes.cpp).
    std::shared_ptr<fp::Progress> createItem(fp::ItemRef itemTemplate, uint32_t fields,
                                             const std::optional<fp::FileURL>& contents,
                                             uint32_t options, const fp::Request& request,
                                             fp::WriteCompletion completion) override;
    std::shared_ptr<fp::Progress> modifyItem(fp::ItemRef item, const fp::ItemVersion& baseVersion,
                                             uint32_t changedFields,
                                             const std::optional<fp::FileURL>& contents,
                                             uint32_t options, const fp::Request& request,
                                             fp::WriteCompletion completion) override;
    std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& id,
                                             const fp::ItemVersion& baseVersion, uint32_t options,
                                             const fp::Request& request,
                                             fp::DeleteCompletion completion) override;

    // Seconds of the requests the extension times itself.
    static constexpr double kPullTimeout = 600;
    static constexpr double kThumbTimeout = 30;
    // A look-up or existence check lists the whole parent folder at once.
    static constexpr int64_t kWholeFolder = 1'000'000;
    static constexpr double kTimerLeeway = 1;

  protected:
    explicit FileProviderExtension(fp::Domain domain);

  private:
    using Lookup = std::pair<fp::ItemRef, std::optional<fp::Error>>;

    // Asks the host to enumerate the working set again.
    void signalWorkingSet();
    void startPolling();
    // From the item cache, else from a listing of the parent folder.
    Lookup lookupItem(const fp::ItemIdentifier& id);
    // Whether the phone lists `path` in its parent folder; none when the
    // phone could not be asked.
    std::optional<bool> existsOnPhone(const std::string& path);
    fp::ItemRef rootItem() const;

    // The bodies of the three writing tasks.
    void create(const fp::Item& itemTemplate, const std::optional<fp::FileURL>& contents,
                fp::Progress& progress, const fp::WriteCompletion& completion);
    void modify(const fp::Item& item, uint32_t changedFields,
                const std::optional<fp::FileURL>& contents, fp::Progress& progress,
                const fp::WriteCompletion& completion);
    void remove(const fp::ItemIdentifier& id, fp::Progress& progress,
                const fp::DeleteCompletion& completion);

    const fp::Domain domain_;
    std::mutex timerLock_;  // `invalidate` may come from any thread, more than once
    std::unique_ptr<fp::Timer> pollTimer_;
};

// The host's entry point: the principal object for `domain`.
std::shared_ptr<fp::ReplicatedExtension> makeExtension(const fp::Domain& domain);

}  // namespace korvel_finder
