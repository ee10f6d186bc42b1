// X keyboards name their keys by position (XKB key names such as "AC01", the
// key right of Caps Lock), which is what the view's key table wants: the
// Mac virtual key codes are positional too. Mapping the name rather than the
// keysym keeps shortcuts on the same physical keys whatever the layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenta {

// A code above 126, which the view's key table turns into KeyCode::Unknown.
inline constexpr std::uint16_t kNoMacKeyCode = 0xFFFF;

// The Mac virtual key code of the key with this XKB name (at most four
// characters, as XKB stores them), or kNoMacKeyCode.
std::uint16_t mac_key_code_for_xkb_name(std::string_view name);

// Function and navigation keys type one private-use character each (U+F700
// for the up arrow, U+F704 for F1, ...), the code points applications built
// for the Mac already expect: a function key has no KeyCode, so this text is
// all an application hears of it. The UTF-8 text for an X keysym, or none
// when the keysym is not such a key.
std::optional<std::string> function_key_characters(unsigned long keysym);

// The text of a keysym when no input method is there to convert it: Latin-1
// keysyms are their own code points, and 0x01000000 + U stands for U+U.
// Empty for any other keysym.
std::string keysym_text(unsigned long keysym);

}  // namespace quenta
