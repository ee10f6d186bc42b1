/*
 * Folder test: an item without a content type is never a folder.
 */
#include "finder/platform/item.hpp"

namespace fp {

bool isFolder(const Item& item) {
    std::optional<ContentType> type = item.contentType();
    return type && type->conformsTo(ContentType::folder());
}

}  // namespace fp
