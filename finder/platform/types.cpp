#include "finder/platform/types.hpp"

namespace fp {

// Texts that no phone path can be: phone paths start with a slash.
const ItemIdentifier kRootContainer{"fp.root-container"};
const ItemIdentifier kWorkingSet{"fp.working-set"};
const ItemIdentifier kTrashContainer{"fp.trash"};

// Two bytes that are no decimal text, so a reader of its own pages sees them
// as the start.
const Page kInitialPageSortedByName{Bytes{0x00, 0x01}};
const Page kInitialPageSortedByDate{Bytes{0x00, 0x02}};

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace fp
