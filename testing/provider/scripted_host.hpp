// The host side of a file-provider domain, scripted: what the system does
// with an extension on macOS, done here by a test. It builds the extension
// for a domain (identifier = serial, display name = the phone's name) through
// its factory, keeps folder enumerators open like a window showing the
// folder, lists folders page by page, asks the working set for changes from
// its stored anchor whenever the extension signalled it (on an expired anchor
// it takes the current one and asks once more), looks items up, fetches
// contents and thumbnails, creates, modifies, deletes and searches.
//
// It runs on whatever runtime parts are installed: with manual ones (a
// test's timers and queues) it fires the poll timer and drains the queues
// itself; with real ones it waits for the extension's tasks to call back.
//
//     ScriptedHost host({serial, "Pixel"}, korvel_finder::makeExtension, managers, parts);
//     auto root = host.list(fp::kRootContainer);
//     auto made = host.create(HostItem::folder(fp::kRootContainer, "New"));
//     host.settle();
//     host.tick();                             // the poll timer, by hand
//     for (auto& changes : host.answerSignals()) ...
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "finder/platform/extension.hpp"
#include "testing/provider/manual_executor.hpp"
#include "testing/provider/manual_timers.hpp"

namespace korvel_testing {

// An item as the host describes it to the extension: a template to create,
// or an item as the user changed it.
struct HostItem final : fp::Item {
    fp::ItemIdentifier id;
    fp::ItemIdentifier parent;
    std::string name;
    std::optional<fp::ContentType> type;
    std::optional<int64_t> size;
    std::optional<fp::Date> modified;

    static std::shared_ptr<HostItem> folder(fp::ItemIdentifier parent, std::string name);
    // A file; no content type unless given.
    static std::shared_ptr<HostItem> file(fp::ItemIdentifier parent, std::string name);

    fp::ItemIdentifier itemIdentifier() const override { return id; }
    fp::ItemIdentifier parentItemIdentifier() const override { return parent; }
    std::string filename() const override { return name; }
    std::optional<fp::ContentType> contentType() const override { return type; }
    std::optional<int64_t> documentSize() const override { return size; }
    std::optional<fp::Date> contentModificationDate() const override { return modified; }
};

// The runtime parts the host works by hand; none means real ones run.
struct HostParts {
    ManualTimers* timers = nullptr;
    ManualExecutor* userInitiated = nullptr;
};

class ScriptedHost {
  public:
    ScriptedHost(fp::Domain domain, fp::ExtensionFactory factory, fp::ManagerRegistry& managers,
                 HostParts parts = {});
    // Closes the open enumerators, then invalidates and lets the extension go.
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    fp::ReplicatedExtension& extension() { return *extension_; }
    // Whether the extension still exists somewhere.
    bool extensionAlive() const { return !weak_.expired(); }
    // Invalidates the extension and drops the host's reference.
    void release();

    // ---- Folders.
    struct Page {
        std::vector<fp::ItemRef> items;
        std::optional<fp::Page> next;
        std::optional<fp::Error> error;
    };
    // One page on the folder's enumerator (opened when not open yet).
    Page listPage(const fp::ItemIdentifier& container, const fp::Page& page);
    struct Listing {
        std::vector<fp::ItemRef> items;
        std::vector<std::string> tokens;  // each page token handed out, as text
        std::optional<fp::Error> error;
    };
    // Every page from the start, until the folder ends or fails.
    Listing list(const fp::ItemIdentifier& container);
    // Invalidates and drops the folder's enumerator.
    void close(const fp::ItemIdentifier& container);
    // An enumerator that the host does not keep.
    std::unique_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container);

    // ---- The working set.
    struct Changes {
        std::vector<fp::ItemRef> updated;
        std::vector<fp::ItemIdentifier> deleted;
        std::optional<fp::Error> error;  // after the retry, if any
        bool expired = false;            // the first attempt's anchor had expired
    };
    // Changes since the stored anchor (the current one at first), which then
    // moves on to where the enumeration finished.
    Changes syncWorkingSet();
    // The working-set signals of this domain so far.
    size_t workingSetSignals() const;
    // One sync per signal not yet answered.
    std::vector<Changes> answerSignals();
    std::optional<fp::SyncAnchor> anchor() const { return anchor_; }

    // ---- Items and contents, on the calling thread.
    struct ItemAnswer {
        fp::ItemRef item;
        std::optional<fp::Error> error;
        int completions = 0;
    };
    ItemAnswer item(const fp::ItemIdentifier& id);
    struct Contents {
        std::optional<fp::FileURL> url;
        fp::ItemRef item;
        std::optional<fp::Error> error;
        int completions = 0;
    };
    Contents fetchContents(const fp::ItemIdentifier& id);

    // ---- Background calls: started here, finished after `settle`.
    struct WriteCall {
        std::shared_ptr<fp::Progress> progress;
        fp::ItemRef item;
        uint32_t stillToUpload = 0;
        bool shouldFetchContent = false;
        std::optional<fp::Error> error;
        int completions = 0;
        int64_t completedUnitsAtCompletion = -1;
    };
    std::shared_ptr<WriteCall> create(std::shared_ptr<HostItem> itemTemplate,
                                      std::optional<fp::FileURL> contents = std::nullopt);
    std::shared_ptr<WriteCall> modify(std::shared_ptr<HostItem> item, uint32_t changedFields,
                                      std::optional<fp::FileURL> contents = std::nullopt);
    std::shared_ptr<WriteCall> remove(const fp::ItemIdentifier& id);

    struct ThumbnailCall {
        std::shared_ptr<fp::Progress> progress;
        struct One {
            fp::ItemIdentifier id;
            std::optional<fp::Bytes> image;
            std::optional<fp::Error> error;
        };
        std::vector<One> each;
        std::optional<fp::Error> final;
        int finals = 0;
    };
    std::shared_ptr<ThumbnailCall> fetchThumbnails(const std::vector<fp::ItemIdentifier>& ids);

    // Runs the queued tasks (manual parts), or waits for every call started so
    // far to call back (real parts, at most a minute).
    void settle();

    // ---- Search.
    struct Search {
        std::vector<fp::SearchResultRef> results;
        int finishes = 0;
        std::optional<fp::Page> next;
    };
    Search search(const std::string& query);

    // ---- The poll timer (manual parts only).
    // Fires the extension's timer once; false when it was cancelled.
    bool tick();
    ManualTimers::Scheduled timer() const;

  private:
    void started();
    void finished();
    void publish(WriteCall& call, std::shared_ptr<fp::Progress> progress);
    void completed(WriteCall& call);
    fp::WriteCompletion recordInto(const std::shared_ptr<WriteCall>& call);
    fp::Enumerator& open(const fp::ItemIdentifier& container);

    const fp::Domain domain_;
    fp::ManagerRegistry& managers_;
    HostParts parts_;
    size_t timerIndex_ = 0;
    std::shared_ptr<fp::ReplicatedExtension> extension_;
    std::weak_ptr<fp::ReplicatedExtension> weak_;
    std::map<fp::ItemIdentifier, std::unique_ptr<fp::Enumerator>> open_;
    std::optional<fp::SyncAnchor> anchor_;
    size_t answeredSignals_ = 0;

    std::mutex mutex_;
    std::condition_variable callbacks_;
    size_t outstanding_ = 0;
};

}  // namespace korvel_testing
