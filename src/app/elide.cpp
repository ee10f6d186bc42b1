#include "src/app/elide.hpp"

#include <cstddef>
#include <vector>

#include "lib/text.hpp"
#include "lib/utf8.hpp"

namespace korvel {
namespace {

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
