// Shortening a text to the room it has on screen, with "…" where text was
// left out. Texts are cut only between grapheme clusters, so an accent
// never loses its letter and a family emoji never falls apart into one
// person; ill-formed UTF-8 is decoded lossily (U+FFFD) first, as the
// renderer draws it. Blanks next to the "…" are dropped.
//
// Each function measures the whole text once when it fits, and a handful of
// times more, halving, when it does not.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "render/renderer.hpp"

namespace korvel {

inline constexpr const char* kEllipsis = "\u2026";

// How wide a text is drawn, in points.
using TextWidth = std::function<float(std::string_view)>;

// The width of a text as `dc` draws it in `font`.
TextWidth width_in(quenta::DrawContext& dc, const quenta::Font& font);

// `text` when it is no wider than `room`; otherwise its longest start that
// fits with "…" after it; "…" alone when no character fits before it; empty
// when not even "…" fits.
std::string elide_end(std::string_view text, float room, const TextWidth& width);

// `text` when it fits; otherwise its start and its end with "…" between,
// keeping as many characters as fit (the start the one more when their
// count is odd); "…" alone, or empty, as elide_end.
std::string elide_middle(std::string_view text, float room, const TextWidth& width);

// `text` when it fits; otherwise its end from byte `keep_from` on kept whole
// (a reason) and the start before it shortened in the middle (what failed);
// when not even "…" fits before that end, the whole text as elide_middle
// gives it.
std::string elide_middle_keeping_end(std::string_view text, std::size_t keep_from, float room,
                                     const TextWidth& width);

// `lead` and `tail` kept whole around `text`, which is shortened at its end
// to the room between them; empty when not even "…" fits there.
std::string elide_between(std::string_view lead, std::string_view text, std::string_view tail,
                          float room, const TextWidth& width);

// `lead` (an icon and a blank) kept whole before `text`, which is shortened
// at its end to the room left after it. `lead` alone, its blanks dropped,
// when not even "…" fits after it; empty when not even that fits.
std::string elide_end_after(std::string_view lead, std::string_view text, float room,
                            const TextWidth& width);

}  // namespace korvel
