// X keyboards name their keys by position (XKB key names such as "AC01", the
// key right of Caps Lock), which is what the view's key table wants: the
// Mac virtual key codes are positional too. Mapping the name rather than the
// keysym keeps shortcuts on the same physical keys whatever the layout.
#pragma once

#include <cstdint>
#include <string_view>

namespace quenta {

// A code above 126, which the view's key table turns into KeyCode::Unknown.
inline constexpr std::uint16_t kNoMacKeyCode = 0xFFFF;

// The Mac virtual key code of the key with this XKB name (at most four
// characters, as XKB stores them), or kNoMacKeyCode.
std::uint16_t mac_key_code_for_xkb_name(std::string_view name);

}  // namespace quenta
