// The view's key rules: which positional key code gives which KeyCode, which
// keys never produce text, and what text survives filtering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/events.hpp"

namespace quenta {

// The KeyCode for a Mac virtual key code (the positional codes the X11
// layer also produces); everything outside the table, and every code above
// 126, is KeyCode::Unknown.
KeyCode key_code_for_mac(std::uint16_t mac_key_code);

// The GL view's table: key_code_for_mac plus the grave accent key and
// F1 to F12.
KeyCode extended_key_code_for_mac(std::uint16_t mac_key_code);

// Editing and navigation keys that never type text, whatever their
// characters.
bool key_suppresses_text(KeyCode key);

// `chars` without its control characters (U+0000 to U+001F and U+007F to
// U+009F). Anything else, private-use code points included, is kept.
std::string drop_control_characters(std::string_view chars);

// The text a key press types: none for the keys above, with command or
// control held, or when nothing is left after filtering.
std::optional<std::string> key_text(KeyCode key, Modifiers modifiers, std::string_view chars);

}  // namespace quenta
