// Unicode-aware text operations the core needs for sorting and searching
// names. Phone names are UTF-8; anything ill-formed is decoded lossily
// (U+FFFD) first, so every result is well-formed UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_core {

// Full Unicode lower-case mapping, independent of any language (ICU's root
// locale): "Ä" → "ä", "ΟΔΟΣ" → "οδος" with the final sigma, "İ" → "i̇" (two
// code points). Not ASCII-only and not per character: one character may map
// to several.
std::string to_lower_unicode(std::string_view text);

// Full Unicode case folding (ICU's default, not Turkic), the form in which
// two names that differ only in case are equal: "Photo.JPG" and "photo.jpg"
// both fold to "photo.jpg", "STRASSE" and "straße" to "strasse", "ΣΑΣ" and
// "σας" to "σασ". Ill-formed bytes fold as U+FFFD.
std::string fold_case_unicode(std::string_view text);

// `text` without leading and trailing characters of Unicode's White_Space
// property (ASCII blanks and line breaks, no-break space, ideographic space,
// and the rest).
std::string trim_unicode(std::string_view text);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to
// right; what `to` brings in is not looked at again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The byte offsets at which `text` (well-formed UTF-8) may be cut without
// splitting what a reader sees as one character (Unicode's extended
// grapheme clusters: "é" written as e and a combining accent, a flag, a
// family emoji joined by zero-width joiners): 0, every later cluster's
// start, and text.size(). An empty text gives {0}.
std::vector<std::size_t> grapheme_boundaries(std::string_view text);

}  // namespace korvel_core
