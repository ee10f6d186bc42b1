#include "src/app/elide.hpp"

#include <cstddef>
#include <vector>

#include "lib/text.hpp"
#include "lib/utf8.hpp"

namespace korvel {
namespace {

// How often a text joined from runs measured apart is shortened again
// when the seam made it wider than its room.
constexpr int kSeamTries = 3;

std::string_view trim_blanks_end(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::string_view trim_blanks_start(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

// The largest n in [0, count) for which fits(n) holds, given that fits(0)
// does and that a larger n is never narrower; one measure per halving.
template <class Fits>
std::size_t most_that_fit(std::size_t count, Fits fits) {
    std::size_t lo = 0, hi = count;  // fits(lo) holds; fits(hi) does not or hi is past the end
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    return lo;
}

// Shortens `text` when it does not fit; `shortened(k)` is the text keeping
// k of its clusters, for k below their count. Ill-formed input is drawn
// with U+FFFD, and so it is measured and cut.
template <class Shorten>
std::string elide(std::string_view text, float room, const TextWidth& width, Shorten shortened) {
    std::string valid;
    if (!korvel_core::is_valid_utf8(text)) {
        valid = korvel_core::decode_utf8_lossy(text);
        text = valid;
    }
    if (width(text) <= room) return std::string(text);
    if (width(kEllipsis) > room) return {};
    const std::vector<std::size_t> cuts = korvel_core::grapheme_boundaries(text);
    const std::size_t clusters = cuts.size() - 1;
    auto fits = [&](std::size_t k) { return width(shortened(text, cuts, k)) <= room; };
    return shortened(text, cuts, most_that_fit(clusters, fits));
}

std::string keep_start(std::string_view text, const std::vector<std::size_t>& cuts, std::size_t k) {
    return std::string(trim_blanks_end(text.substr(0, cuts[k]))) + kEllipsis;
}

std::string keep_both_ends(std::string_view text, const std::vector<std::size_t>& cuts,
                           std::size_t k) {
    const std::size_t clusters = cuts.size() - 1;
    const std::size_t head = (k + 1) / 2, tail = k / 2;
    return std::string(trim_blanks_end(text.substr(0, cuts[head]))) + kEllipsis +
           std::string(trim_blanks_start(text.substr(cuts[clusters - tail])));
}

}  // namespace

TextWidth width_in(quenta::DrawContext& dc, const quenta::Font& font) {
    return [&dc, font](std::string_view text) { return dc.measure_text(text, font).width; };
}

std::string elide_end(std::string_view text, float room, const TextWidth& width) {
    return elide(text, room, width, keep_start);
}

std::string elide_middle(std::string_view text, float room, const TextWidth& width) {
    return elide(text, room, width, keep_both_ends);
}

std::string elide_middle_keeping_end(std::string_view text, std::size_t keep_from, float room,
                                     const TextWidth& width) {
    if (keep_from > text.size()) keep_from = text.size();
    const std::string tail = korvel_core::decode_utf8_lossy(text.substr(keep_from));
    const std::string head = korvel_core::decode_utf8_lossy(text.substr(0, keep_from));
    const std::string whole = head + tail;
    if (width(whole) <= room) return whole;
    // Two runs measured apart may join a little wider than their sum
    // (kerning across the seam): the shortfall comes off the start.
    float start_room = room - width(tail);
    for (int tries = 0; tries < kSeamTries && start_room > 0; ++tries) {
        const std::string start = elide_middle(head, start_room, width);
        if (start.empty()) break;
        const float over = width(start + tail) - room;
        if (over <= 0) return start + tail;
        start_room -= over;
    }
    return elide_middle(whole, room, width);
}

std::string elide_between(std::string_view lead, std::string_view text, std::string_view tail,
                          float room, const TextWidth& width) {
    const std::string whole = std::string(lead) + std::string(text) + std::string(tail);
    if (width(whole) <= room) return whole;
    float middle_room = room - width(lead) - width(tail);
    for (int tries = 0; tries < kSeamTries && middle_room > 0; ++tries) {
        const std::string middle = elide_end(text, middle_room, width);
        if (middle.empty()) break;
        const std::string shown = std::string(lead) + middle + std::string(tail);
        const float over = width(shown) - room;
        if (over <= 0) return shown;
        middle_room -= over;
    }
    return {};
}

std::string elide_end_after(std::string_view lead, std::string_view text, float room,
                            const TextWidth& width) {
    const std::string whole = std::string(lead) + std::string(text);
    if (width(whole) <= room) return whole;
    const std::string rest = elide_end(text, room - width(lead), width);
    if (!rest.empty()) return std::string(lead) + rest;
    const std::string_view alone = trim_blanks_end(lead);
    if (width(alone) <= room) return std::string(alone);
    return {};
}

}  // namespace korvel
