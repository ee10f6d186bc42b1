// Creating, modifying and deleting items: each one task on the user-initiated
// queue that sends its requests, keeps the item cache and the change tracker
// in step with what it wrote, marks its progress complete and then calls its
// completion exactly once.
#include "finder/extension/answer_values.hpp"
#include "finder/extension/change_tracker.hpp"
#include "finder/extension/extension.hpp"
#include "finder/extension/item_cache.hpp"
#include "finder/extension/items.hpp"
#include "finder/extension/rpc.hpp"
#include "finder/platform/files.hpp"
#include "finder/platform/paths.hpp"
#include "finder/platform/services.hpp"

namespace korvel_finder {
namespace {

// Failure messages for a local file that can't be staged: the first for new items, the second for
// edited contents.
constexpr const char* kUnreadableUpload = "couldn't read the file to upload";
constexpr const char* kUnreadableEdit = "couldn't read the edited file";

// The action texts name the item in typographic quotes, never shortened.
std::string action(const char* verb, const std::string& name) {
    // For example action("Deleting", "a.txt") gives Deleting “a.txt”.
    return std::string(verb) + " \u201c" + name + "\u201d";
}

std::shared_ptr<fp::Progress> oneUnit() {
    return std::make_shared<fp::Progress>(1);
}

}  // namespace

// Returns a one-unit progress at once; the work runs later on the user-initiated queue, and the
// captured shared_from_this keeps the extension alive until create has called the completion.
std::shared_ptr<fp::Progress> FileProviderExtension::createItem(
    fp::ItemRef itemTemplate, uint32_t, const std::optional<fp::FileURL>& contents, uint32_t,
    const fp::Request&, fp::WriteCompletion completion) {
    auto progress = oneUnit();
    fp::services().userInitiated->async([self = shared_from_this(), itemTemplate, contents,
                                         progress, completion = std::move(completion)] {
        self->create(*itemTemplate, contents, *progress, completion);
    });
    return progress;
}

// Same shape as createItem, handing the item, the changed-field mask and the contents to modify.
std::shared_ptr<fp::Progress> FileProviderExtension::modifyItem(
    fp::ItemRef item, const fp::ItemVersion&, uint32_t changedFields,
    const std::optional<fp::FileURL>& contents, uint32_t, const fp::Request&,
    fp::WriteCompletion completion) {
    auto progress = oneUnit();
    fp::services().userInitiated->async([self = shared_from_this(), item, changedFields, contents,
                                         progress, completion = std::move(completion)] {
        self->modify(*item, changedFields, contents, *progress, completion);
    });
    return progress;
}

// Same shape again, handing only the identifier to remove.
std::shared_ptr<fp::Progress> FileProviderExtension::deleteItem(const fp::ItemIdentifier& id,
                                                                const fp::ItemVersion&, uint32_t,
                                                                const fp::Request&,
                                                                fp::DeleteCompletion completion) {
    auto progress = oneUnit();
    fp::services().userInitiated->async(
        [self = shared_from_this(), id, progress, completion = std::move(completion)] {
            self->remove(id, *progress, completion);
        });
    return progress;
}

void FileProviderExtension::create(const fp::Item& itemTemplate,
                                   const std::optional<fp::FileURL>& contents,
                                   fp::Progress& progress, const fp::WriteCompletion& completion) {
    const fp::ItemIdentifier parent = itemTemplate.parentItemIdentifier();
    const std::string name = itemTemplate.filename();
    const std::string serial = deviceSerial();
    // The new item's phone path: parent "/sdcard/DCIM" and name "a.jpg" give "/sdcard/DCIM/a.jpg",
    // and the root container starts from the phone's known root.
    const std::string path = joinPath(containerPath(parent, serial), name);
    const bool isFolder = fp::isFolder(itemTemplate);

    int64_t size = 0;
    // Stays failed when a file comes without contents or its copy into the container fails, so
    // neither case sends any request.
    WriteResult result = WriteResult::failed(kUnreadableUpload);
    if (isFolder) {
        result = RPC::mkdir(path, serial);
    } else if (contents) {
        if (std::optional<std::string> staged = stageUpload(*contents)) {
            // Taken from the local file; when its size can't be read, 0 is recorded.
            size = fp::fileSize(*contents).value_or(0);
            result = RPC::push(*staged, path, serial);
        }
    }
    // Completed before the completion runs, whether or not the write succeeded.
    progress.setCompletedUnitCount(1);

    if (!result.succeeded()) {
        completion(nullptr, 0, false, providerError(result, action("Creating", name)));
        return;
    }
    // The identifier is the phone path itself, and the current time serves as the modification
    // date.
    auto item =
        std::make_shared<PLItem>(fp::ItemIdentifier(path), parent, name, isFolder, size, fp::now());
    ItemCache::shared().put(item);
    // Recorded against the parent container's key, which is empty for the root.
    ChangeTracker::for_(serial)->noteWritten(*item, containerKey(parent));
    completion(item, 0, false, std::nullopt);
}

// Sends at most two requests in order: a push of new contents, then a rename when the name or
// parent changed. The first failure ends the call with an error and leaves the cache unchanged.
void FileProviderExtension::modify(const fp::Item& item, uint32_t changedFields,
                                   const std::optional<fp::FileURL>& contents,
                                   fp::Progress& progress, const fp::WriteCompletion& completion) {
    const fp::ItemIdentifier oldId = item.itemIdentifier();
    const std::string& oldPath = oldId.text;
    const PLItemRef cached = ItemCache::shared().get(oldId);
    const std::string serial = deviceSerial();
    fp::ItemIdentifier newId = oldId;
    // The item's own content type decides when it has one, then the cached item; an item known to
    // neither counts as a file.
    const bool isFolder =
        item.contentType() ? fp::isFolder(item) : (cached ? cached->isFolder() : false);

    // Every early exit goes through here, so the progress is completed before the error is
    // reported.
    auto fail = [&](const WriteResult& result, const std::string& what) {
        progress.setCompletedUnitCount(1);
        completion(nullptr, 0, false, providerError(result, what));
    };

    // A contents change that comes without a file sends nothing for the contents.
    if ((changedFields & fp::fieldContents) && contents) {
        const std::string saving = action("Saving", item.filename());
        std::optional<std::string> staged = stageUpload(*contents);
        if (!staged) return fail(WriteResult::failed(kUnreadableEdit), saving);
        // Under the old path: a rename in the same call comes after.
        WriteResult pushed = RPC::push(*staged, oldPath, serial);
        if (!pushed.succeeded()) return fail(pushed, saving);
    }

    // A change of name or parent becomes a rename to the path rebuilt from the new parent and
    // name; when that equals the old path, no request is sent.
    if (changedFields & (fp::fieldFilename | fp::fieldParentItemIdentifier)) {
        std::string newPath =
            joinPath(containerPath(item.parentItemIdentifier(), serial), item.filename());
        if (newPath != oldPath) {
            WriteResult renamed = RPC::rename(oldPath, newPath, serial);
            // The agent may report a failure for a move the phone carried out
            // (a verification that timed out, say); the phone has the last word.
            bool done = renamed.succeeded() ||
                        (existsOnPhone(newPath) == true && existsOnPhone(oldPath) == false);
            // When the phone can't confirm both sides, for example because a listing gets no
            // answer, the move counts as failed and the agent's own error is shown.
            if (!done) return fail(renamed, action("Moving", fp::lastPathComponent(oldPath)));
            newId = fp::ItemIdentifier(newPath);
        }
    }
    progress.setCompletedUnitCount(1);

    // Size falls back in order: the edited local file, the size the item reports, the cached size,
    // then 0.
    std::optional<int64_t> size;
    if (contents) size = fp::fileSize(*contents);
    if (!size) size = item.documentSize();
    if (!size && cached) size = cached->size();
    // A contents change stamps the current time; otherwise the cached date wins over the item's
    // own.
    std::optional<fp::Date> modified;
    if (changedFields & fp::fieldContents)
        modified = fp::now();
    else if (cached && cached->modified())
        modified = cached->modified();
    else
        modified = item.contentModificationDate();

    auto newItem = std::make_shared<PLItem>(newId, item.parentItemIdentifier(), item.filename(),
                                            isFolder, size.value_or(0), modified);
    // An unmoved item only replaces its cache entry; the change tracker is not told.
    if (newId == oldId) {
        ItemCache::shared().put(newItem);
        completion(newItem, 0, false, std::nullopt);
        return;
    }
    // The whole cached subtree under the old path is dropped, and what removeTree reports goes to
    // the tracker with the new parent's key and the old one.
    std::vector<std::string> removed = ItemCache::shared().removeTree(oldPath);
    ItemCache::shared().put(newItem);
    // The old parent's key comes from the cached item, or from the root container when the item
    // was not cached.
    ChangeTracker::for_(serial)->noteMoved(
        oldPath, removed, *newItem, containerKey(item.parentItemIdentifier()),
        containerKey(cached ? cached->parent() : fp::kRootContainer));
    completion(newItem, 0, false, std::nullopt);
    // Only a move signals the working set, and it does so after the completion has run.
    signalWorkingSet();
}

void FileProviderExtension::remove(const fp::ItemIdentifier& id, fp::Progress& progress,
                                   const fp::DeleteCompletion& completion) {
    // The item's kind chooses the delete request: the cache answers first, else a fresh listing of
    // the parent folder.
    const std::string& path = id.text;
    const std::string serial = deviceSerial();

    bool isDir = false;
    if (PLItemRef cached = ItemCache::shared().get(id)) {
        isDir = cached->isFolder();
    } else if (std::optional<Listing> listing =
                   RPC::list(fp::deletingLastPathComponent(path), 0, kWholeFolder, serial, true)) {
        const Json* entry = nullptr;
        for (const Json& e : listing->entries)
            if (textMember(e, "path") == path) entry = &e;
        if (!entry) {
            // Already gone from the phone: nothing left to delete.
            progress.setCompletedUnitCount(1);
            ItemCache::shared().removeTree(path);
            completion(std::nullopt);
            return;
        }
        // Only the kind text "Dir" makes a folder.
        isDir = textMember(*entry, "kind") == std::optional<std::string>("Dir");
    }

    WriteResult result = RPC::delete_(path, isDir, serial);
    progress.setCompletedUnitCount(1);
    if (!result.succeeded()) {
        completion(providerError(result, action("Deleting", fp::lastPathComponent(path))));
        return;
    }
    // The cache subtree and the tracker change only after a successful delete.
    ItemCache::shared().removeTree(path);
    ChangeTracker::for_(serial)->noteDeleted(path);
    completion(std::nullopt);
}

// Lists the parent folder fresh and whole; none when that listing gets no answer, otherwise
// whether some entry's path equals `path` exactly.
std::optional<bool> FileProviderExtension::existsOnPhone(const std::string& path) {
    std::optional<Listing> listing =
        RPC::list(fp::deletingLastPathComponent(path), 0, kWholeFolder, deviceSerial(), true);
    if (!listing) return std::nullopt;
    for (const Json& e : listing->entries)
        if (textMember(e, "path") == path) return true;
    return false;
}

}  // namespace korvel_finder
