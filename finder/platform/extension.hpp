// The interfaces through which the host drives an extension: the replicated
// file-provider extension itself (items, contents, enumerators and writes),
// thumbnails and string search. The host calls them on threads of its own;
// an operation that returns a progress object calls its completion exactly
// once, either before returning or later from a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "finder/platform/enumeration.hpp"
#include "finder/platform/error.hpp"
#include "finder/platform/item.hpp"
#include "finder/platform/manager.hpp"
#include "finder/platform/progress.hpp"
#include "finder/platform/types.hpp"

namespace fp {

// Who asks and why; Korvel never looks at it.
struct Request {};

struct StringSearchRequest {
    std::string query;
};

// The pixel size the host would like a thumbnail in.
struct Size {
    double width = 0;
    double height = 0;
};

// A local file, by its absolute path.
using FileURL = std::string;

using ItemCompletion = std::function<void(ItemRef item, std::optional<Error> error)>;
using FetchCompletion =
    std::function<void(std::optional<FileURL> contents, ItemRef item, std::optional<Error> error)>;
// `stillToUpload` are the fields the host must send again; `shouldFetchContent`
// asks the host to fetch the content it just handed over.
using WriteCompletion = std::function<void(ItemRef item, uint32_t stillToUpload,
                                           bool shouldFetchContent, std::optional<Error> error)>;
using DeleteCompletion = std::function<void(std::optional<Error> error)>;
using ThumbnailCompletion = std::function<void(const ItemIdentifier& id, std::optional<Bytes> image,
                                               std::optional<Error> error)>;
using FinalCompletion = std::function<void(std::optional<Error> error)>;

class ReplicatedExtension {
  public:
    virtual ~ReplicatedExtension() = default;

    // The host's notice that it lets the extension go.
    virtual void invalidate() = 0;

    virtual std::shared_ptr<Progress> item(const ItemIdentifier& id, const Request& request,
                                           ItemCompletion completion) = 0;
    virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& id,
                                                    const std::optional<ItemVersion>& version,
                                                    const Request& request,
                                                    FetchCompletion completion) = 0;
    // Never fails for Korvel; other extensions may answer none with `error`.
    virtual std::unique_ptr<Enumerator> enumerator(const ItemIdentifier& container,
                                                   const Request& request) = 0;

    // `itemTemplate` and `item` stay alive for the task that works on them.
    virtual std::shared_ptr<Progress> createItem(ItemRef itemTemplate, uint32_t fields,
                                                 const std::optional<FileURL>& contents,
                                                 uint32_t options, const Request& request,
                                                 WriteCompletion completion) = 0;
    virtual std::shared_ptr<Progress> modifyItem(ItemRef item, const ItemVersion& baseVersion,
                                                 uint32_t changedFields,
                                                 const std::optional<FileURL>& contents,
                                                 uint32_t options, const Request& request,
                                                 WriteCompletion completion) = 0;
    virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& id,
                                                 const ItemVersion& baseVersion, uint32_t options,
                                                 const Request& request,
                                                 DeleteCompletion completion) = 0;
};

class Thumbnailing {
  public:
    virtual ~Thumbnailing() = default;
    virtual std::shared_ptr<Progress> fetchThumbnails(const std::vector<ItemIdentifier>& ids,
                                                      Size requestedSize,
                                                      ThumbnailCompletion perThumbnail,
                                                      FinalCompletion completion) = 0;
};

class Searching {
  public:
    virtual ~Searching() = default;
    virtual std::unique_ptr<SearchEnumerator> searchEnumerator(
        const StringSearchRequest& request) = 0;
};

// How the host makes the extension's principal object for one domain.
using ExtensionFactory = std::function<std::shared_ptr<ReplicatedExtension>(const Domain&)>;

}  // namespace fp
