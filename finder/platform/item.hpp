// The two things an extension hands to the host about a file or folder: a
// full item, and the lighter search result. Both are immutable values shared
// between threads; the host reads their properties whenever it likes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "finder/platform/content_type.hpp"
#include "finder/platform/types.hpp"

namespace fp {

class Item {
  public:
    virtual ~Item() = default;
    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    // Optional for the host: an item without one is taken as a file.
    virtual std::optional<ContentType> contentType() const { return std::nullopt; }
    virtual uint32_t capabilities() const { return allowsReading | allowsContentEnumerating; }
    virtual std::optional<int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual ItemVersion itemVersion() const { return {}; }
};

class SearchResult {
  public:
    virtual ~SearchResult() = default;
    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<Date> lastUsedDate() const { return std::nullopt; }
    virtual std::optional<ContentType> contentType() const { return std::nullopt; }
    virtual std::optional<int64_t> documentSize() const { return std::nullopt; }
};

// The folder test of the host: an item is a folder when it reports a content
// type and that type conforms to the folder type.
bool isFolder(const Item& item);

}  // namespace fp
