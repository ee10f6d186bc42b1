/*
 * Turns the agent's JSON entries into immutable items and search results, checking each entry's
 * shape in `readEntry` and caching what it builds. `ingest` gives every entry of one listing the
 * same parent, while `ingestSearch` derives each hit's parent from its own path. Both map the
 * listing root to the root container through `parentFor`. `stamp` and `versionText` derive
 * comparison text from an item's kind, size, modification second and name.
 */
#include "finder/extension/items.hpp"

#include <cmath>

#include "finder/extension/answer_values.hpp"
#include "finder/extension/item_cache.hpp"
#include "finder/platform/paths.hpp"

namespace korvel_finder {
namespace {

constexpr uint32_t kCapabilities = fp::allowsReading | fp::allowsWriting | fp::allowsDeleting |
                                   fp::allowsRenaming | fp::allowsReparenting;

// Whole seconds of a modification time, truncated toward zero; times beyond
// the signed 64-bit range show as its ends.
int64_t wholeSeconds(const std::optional<fp::Date>& date) {
    // No date counts as 0 seconds, in stamps and versions alike.
    return date ? clampedInteger(date->seconds) : 0;
}

fp::ItemIdentifier parentFor(const std::string& folderPath, const std::string& resolvedRoot) {
    // With root "/sdcard", both the folder "/sdcard" and the empty path become the root container,
    // while "/sdcard/DCIM" stays itself.
    if (folderPath.empty() || folderPath == resolvedRoot) return fp::kRootContainer;
    return fp::ItemIdentifier(folderPath);
}

PLItemRef itemOf(const EntryFields& e, fp::ItemIdentifier parent) {
    return std::make_shared<PLItem>(fp::ItemIdentifier(e.path), std::move(parent), e.name,
                                    e.isFolder, e.size, e.modified);
}

}  // namespace

PLItem::PLItem(fp::ItemIdentifier id, fp::ItemIdentifier parent, std::string name, bool isFolder,
               int64_t size, std::optional<fp::Date> modified)
    : id_(std::move(id)),
      parent_(std::move(parent)),
      name_(std::move(name)),
      isFolder_(isFolder),
      size_(size),
      modified_(modified) {}

std::optional<fp::ContentType> PLItem::contentType() const {
    return contentTypeFor(name_, isFolder_);
}

uint32_t PLItem::capabilities() const {
    return kCapabilities;
}

std::optional<int64_t> PLItem::documentSize() const {
    if (isFolder_) return std::nullopt;
    return size_;
}

fp::ItemVersion PLItem::itemVersion() const {
    // Both halves are the same bytes: an item of 512 bytes modified at 90.7 s has the version
    // "512-90".
    fp::Bytes v = fp::bytesOf(versionText(*this));
    return fp::ItemVersion{v, v};
}

PLSearchResult::PLSearchResult(const std::string& id, std::string name, bool isFolder, int64_t size)
    : id_(id), name_(std::move(name)), isFolder_(isFolder), size_(size) {}

std::optional<fp::ContentType> PLSearchResult::contentType() const {
    return contentTypeFor(name_, isFolder_);
}

std::optional<int64_t> PLSearchResult::documentSize() const {
    if (isFolder_) return std::nullopt;
    return size_;
}

fp::ContentType contentTypeFor(const std::string& name, bool isFolder) {
    if (isFolder) return fp::ContentType::folder();
    // An unknown or missing extension falls back to the data type.
    return fp::contentTypeForExtension(fp::pathExtension(name), fp::ContentType::data())
        .value_or(fp::ContentType::data());
}

std::optional<fp::Date> entryDate(const Json& entry) {
    auto it = entry.find("modified");
    if (it == entry.end()) return std::nullopt;
    std::optional<double> seconds = number(*it);
    // A "modified" that is present but not a number gives no date rather than 0.
    if (!seconds) return std::nullopt;
    return fp::Date{*seconds};
}

std::optional<EntryFields> readEntry(const Json& entry) {
    // Anything but an object is dropped before its members are read.
    if (!entry.is_object()) return std::nullopt;
    EntryFields e;
    std::optional<std::string> path = textMember(entry, "path");
    std::optional<std::string> name = textMember(entry, "name");
    if (!path || !name) return std::nullopt;
    // Items are named by absolute phone paths; anything else could pass for
    // one of the host's own containers (the working set, the trash, the root).
    if (path->empty() || path->front() != '/') return std::nullopt;
    e.path = std::move(*path);
    e.name = std::move(*name);
    // Only the exact text "Dir" makes a folder; any other kind, or none, means a file.
    e.isFolder = textMember(entry, "kind") == std::optional<std::string>("Dir");
    auto size = entry.find("size");
    // A missing "size" stays 0.
    if (size != entry.end()) e.size = truncatedInteger(*size).value_or(0);
    e.modified = entryDate(entry);
    return e;
}

std::string stamp(const PLItem& item) {
    // For a folder "DCIM" of size 0 without a date: "d|0|0|DCIM".
    return std::string(item.isFolder() ? "d" : "f") + "|" + std::to_string(item.size()) + "|" +
           std::to_string(wholeSeconds(item.modified())) + "|" + item.name();
}

std::string versionText(const PLItem& item) {
    return std::to_string(item.size()) + "-" + std::to_string(wholeSeconds(item.modified()));
}

std::vector<PLItemRef> ingest(const std::vector<Json>& entries, const std::string& containerPath,
                              const std::string& resolvedRoot) {
    // The parent is computed once, since every entry of a listing sits in the listed folder.
    fp::ItemIdentifier parent = parentFor(containerPath, resolvedRoot);
    std::vector<PLItemRef> items;
    items.reserve(entries.size());
    for (const Json& entry : entries) {
        std::optional<EntryFields> e = readEntry(entry);
        if (!e) continue;
        PLItemRef item = itemOf(*e, parent);
        // Put, not putIfAbsent: a new listing replaces whatever an earlier listing or search
        // cached for the same path.
        ItemCache::shared().put(item);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<PLSearchResultRef> ingestSearch(const std::vector<Json>& entries,
                                            const std::string& resolvedRoot) {
    std::vector<PLSearchResultRef> results;
    results.reserve(entries.size());
    for (const Json& entry : entries) {
        std::optional<EntryFields> e = readEntry(entry);
        if (!e) continue;
        // A hit's folder comes from its own path, as the hits of one search lie in many folders;
        // an item already cached, say from a listing, keeps its fields.
        ItemCache::shared().putIfAbsent(
            itemOf(*e, parentFor(fp::deletingLastPathComponent(e->path), resolvedRoot)));
        // The result keeps only path, name, kind and size; the date is kept only by the cached
        // item.
        results.push_back(std::make_shared<PLSearchResult>(e->path, e->name, e->isFolder, e->size));
    }
    return results;
}

}  // namespace korvel_finder
