// UTF-8 as phones and peers hand it to us: names from a phone, lines from the
// `adb` tool and replies from the device host agent are bytes that are
// usually, but not always, well-formed UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvel_core {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view text);

// The length in bytes of the longest well-formed UTF-8 prefix of `text`, so
// `text.size()` when all of it is well-formed. Errors use it to say where.
size_t valid_utf8_prefix(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by one U+FFFD, the
// practice that Unicode recommends and the WHATWG decoder follows: a
// truncated sequence gives one replacement, each stray byte one of its own.
std::string decode_utf8_lossy(std::string_view text);

// UTF-16 code units, as phones and USB string descriptors send text, as
// UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::span<const uint16_t> units);

}  // namespace korvel_core
