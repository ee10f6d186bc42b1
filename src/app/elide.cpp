#include "src/app/elide.hpp"

#include <cstddef>
#include <vector>

namespace korvel {
namespace {

constexpr const char* kEllipsis = "\u2026";

bool continues_character(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string elide_middle(const std::string& text, float room, const TextWidth& width) {
    if (width(text) <= room) return text;
    std::vector<std::size_t> starts;  // byte offsets where a character starts
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!continues_character(text[i])) starts.push_back(i);
    }
    starts.push_back(text.size());
    const std::size_t chars = starts.size() - 1;
    // n characters kept: the first half (rounded up) from the start, the
    // rest from the end.
    auto kept = [&](std::size_t n) {
        const std::size_t head = (n + 1) / 2, tail = n - head;
        return text.substr(0, starts[head]) + kEllipsis + text.substr(starts[chars - tail]);
    };
    if (width(kEllipsis) > room) return {};
    // Invariant: keeping lo characters fits, keeping hi does not.
    std::size_t lo = 0, hi = chars;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (width(kept(mid)) <= room ? lo : hi) = mid;
    }
    return kept(lo);
}

}  // namespace korvel
