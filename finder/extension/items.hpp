// Items: what the extension tells the host about one phone file or folder,
// built from one entry of a "list" or "search" answer.
//
// An item is identified by its phone path exactly as the agent gave it
// (nothing trimmed or folded); the phone's root folder is the root container,
// never its path. Items are immutable and shared between threads and the item
// cache without copying; a changed entry yields a new item.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "finder/platform/item.hpp"
#include "lib/json.hpp"

namespace korvel_finder {

using korvel_core::Json;

class PLItem final : public fp::Item {
  public:
    PLItem(fp::ItemIdentifier id, fp::ItemIdentifier parent, std::string name, bool isFolder,
           int64_t size, std::optional<fp::Date> modified);

    const fp::ItemIdentifier& id() const { return id_; }
    const fp::ItemIdentifier& parent() const { return parent_; }
    const std::string& name() const { return name_; }
    bool isFolder() const { return isFolder_; }
    int64_t size() const { return size_; }
    const std::optional<fp::Date>& modified() const { return modified_; }

    fp::ItemIdentifier itemIdentifier() const override { return id_; }
    fp::ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return name_; }
    std::optional<fp::ContentType> contentType() const override;
    // Read, write (add to a folder), delete, rename and reparent: 0x2F. No
    // trashing or eviction: a phone has no trash the host could use.
    uint32_t capabilities() const override;
    std::optional<int64_t> documentSize() const override;
    std::optional<fp::Date> contentModificationDate() const override { return modified_; }
    std::optional<fp::Date> creationDate() const override { return modified_; }
    // Content and metadata version both the bytes of the version text, so a
    // new size or modification second changes both, and a rename neither.
    fp::ItemVersion itemVersion() const override;

  private:
    fp::ItemIdentifier id_;
    fp::ItemIdentifier parent_;
    std::string name_;
    bool isFolder_;
    int64_t size_;
    std::optional<fp::Date> modified_;
};

using PLItemRef = std::shared_ptr<const PLItem>;

// A search hit: no parent, capabilities or version; the full item is the one
// `ingestSearch` caches.
class PLSearchResult final : public fp::SearchResult {
  public:
    PLSearchResult(const std::string& id, std::string name, bool isFolder, int64_t size);

    fp::ItemIdentifier itemIdentifier() const override { return id_; }
    std::string filename() const override { return name_; }
    std::optional<fp::ContentType> contentType() const override;
    std::optional<int64_t> documentSize() const override;
    bool isFolder() const { return isFolder_; }
    int64_t size() const { return size_; }

  private:
    fp::ItemIdentifier id_;
    std::string name_;
    bool isFolder_;
    int64_t size_;
};

using PLSearchResultRef = std::shared_ptr<const PLSearchResult>;

// Folders: the folder type whatever their name. Files: the type of the name's
// extension, or the data type.
fp::ContentType contentTypeFor(const std::string& name, bool isFolder);

// One entry as the extension reads it. An entry without a text "path" or
// "name", or whose "path" does not begin with "/", is dropped. A folder is
// exactly "kind" "Dir". "size" is an integer, a fraction truncated toward
// zero, anything else 0.
struct EntryFields {
    std::string path;
    std::string name;
    bool isFolder = false;
    int64_t size = 0;
    std::optional<fp::Date> modified;
};
std::optional<EntryFields> readEntry(const Json& entry);
// "modified" as a date (fraction kept) when it is a number.
std::optional<fp::Date> entryDate(const Json& entry);

// The change stamp: kind letter, size, whole seconds of the modification time
// (0 without one) and the name, joined by "|": "f|512|90|a.jpg".
std::string stamp(const PLItem& item);
// Size and whole seconds joined by "-": "512-90".
std::string versionText(const PLItem& item);

// The items of one folder listing, all with one parent: the root container
// when `containerPath` is empty or is `resolvedRoot`, else `containerPath`.
// Each is put into the item cache. Dropped entries leave no trace.
std::vector<PLItemRef> ingest(const std::vector<Json>& entries, const std::string& containerPath,
                              const std::string& resolvedRoot);
// The results of one search answer. An entry not yet in the item cache is
// cached as an item; one already there is left as it is.
std::vector<PLSearchResultRef> ingestSearch(const std::vector<Json>& entries,
                                            const std::string& resolvedRoot);

}  // namespace korvel_finder
