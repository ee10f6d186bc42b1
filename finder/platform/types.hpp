// The plain values of the file-provider interface: item identifiers and the
// three container identifiers, dates, item capabilities and fields, item
// versions, and the opaque byte tokens (pages and sync anchors) that the host
// hands back to the extension unchanged.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace fp {

// An item's identifier: a text chosen by the extension. The container
// identifiers below can never collide with a phone path, which always
// begins with "/".
struct ItemIdentifier {
    std::string text;

    ItemIdentifier() = default;
    explicit ItemIdentifier(std::string t) : text(std::move(t)) {}
    auto operator<=>(const ItemIdentifier&) const = default;
};

// The domain's root folder.
extern const ItemIdentifier kRootContainer;
// The set of items the host keeps in sync; enumerated only for its changes.
extern const ItemIdentifier kWorkingSet;
// The domain's trash; never holds a phone item.
extern const ItemIdentifier kTrashContainer;

// A point in wall-clock time, in seconds since 1970-01-01 00:00:00 UTC with
// the fraction kept.
struct Date {
    double seconds = 0;

    static Date distantPast() { return Date{-std::numeric_limits<double>::max()}; }
    auto operator<=>(const Date&) const = default;
    Date operator+(double s) const { return Date{seconds + s}; }
    double operator-(const Date& other) const { return seconds - other.seconds; }
};

using Bytes = std::vector<uint8_t>;
Bytes bytesOf(const std::string& text);
std::string textOf(const Bytes& bytes);

// Where an enumeration goes on. The host passes one of the initial pages for
// the first call and afterwards whatever the extension handed out.
struct Page {
    Bytes bytes;
    bool operator==(const Page&) const = default;
};
extern const Page kInitialPageSortedByName;
extern const Page kInitialPageSortedByDate;

// The extension's mark of how far the host has seen changes.
struct SyncAnchor {
    Bytes bytes;
    bool operator==(const SyncAnchor&) const = default;
};

// What the host may do with an item. Two pairs share a bit: reading a file
// and enumerating a folder, writing a file and adding to a folder.
enum Capabilities : uint32_t {
    allowsReading = 1u << 0,
    allowsContentEnumerating = allowsReading,
    allowsWriting = 1u << 1,
    allowsAddingSubItems = allowsWriting,
    allowsReparenting = 1u << 2,
    allowsRenaming = 1u << 3,
    allowsTrashing = 1u << 4,
    allowsDeleting = 1u << 5,
    allowsEvicting = 1u << 6,
    allowsExcludingFromSync = 1u << 7,
};

// Which of an item's properties a modification changed.
enum ItemFields : uint32_t {
    fieldContents = 1u << 0,
    fieldFilename = 1u << 1,
    fieldParentItemIdentifier = 1u << 2,
    fieldLastUsedDate = 1u << 3,
    fieldTagData = 1u << 4,
    fieldFavoriteRank = 1u << 5,
    fieldCreationDate = 1u << 6,
    fieldContentModificationDate = 1u << 7,
    fieldFileSystemFlags = 1u << 8,
    fieldExtendedAttributes = 1u << 9,
};

// Two opaque versions of an item: any change of the content version makes the
// host fetch the content again, of the metadata version its properties.
struct ItemVersion {
    Bytes contentVersion;
    Bytes metadataVersion;
    bool operator==(const ItemVersion&) const = default;
};

}  // namespace fp
