/*
 * Turns positional Mac key codes into KeyCode values and decides what text a key press types. Both
 * code lookups scan constant tables linearly; the extended lookup tries its own small table before
 * falling back to the base one. key_text refuses editing and navigation keys, and command or
 * control presses, before it filters. A press whose characters are all control characters types
 * nothing.
 */
#include "window/keys.hpp"

#include <array>

namespace quenta {
namespace {

struct MacKey {
    std::uint16_t mac;
    KeyCode key;
};

constexpr std::array kMacKeys = {
    MacKey{0, KeyCode::A},        MacKey{1, KeyCode::S},       MacKey{2, KeyCode::D},
    MacKey{3, KeyCode::F},        MacKey{4, KeyCode::H},       MacKey{5, KeyCode::G},
    MacKey{6, KeyCode::Z},        MacKey{7, KeyCode::X},       MacKey{8, KeyCode::C},
    MacKey{9, KeyCode::V},        MacKey{11, KeyCode::B},      MacKey{12, KeyCode::Q},
    MacKey{13, KeyCode::W},       MacKey{14, KeyCode::E},      MacKey{15, KeyCode::R},
    MacKey{16, KeyCode::Y},       MacKey{17, KeyCode::T},      MacKey{31, KeyCode::O},
    MacKey{32, KeyCode::U},       MacKey{34, KeyCode::I},      MacKey{35, KeyCode::P},
    MacKey{37, KeyCode::L},       MacKey{38, KeyCode::J},      MacKey{40, KeyCode::K},
    MacKey{45, KeyCode::N},       MacKey{46, KeyCode::M},      MacKey{36, KeyCode::Return},
    MacKey{48, KeyCode::Tab},     MacKey{49, KeyCode::Space},  MacKey{51, KeyCode::Backspace},
    MacKey{53, KeyCode::Escape},  MacKey{115, KeyCode::Home},  MacKey{116, KeyCode::PageUp},
    MacKey{117, KeyCode::Delete}, MacKey{119, KeyCode::End},   MacKey{121, KeyCode::PageDown},
    MacKey{123, KeyCode::Left},   MacKey{124, KeyCode::Right}, MacKey{125, KeyCode::Down},
    MacKey{126, KeyCode::Up},
};

// Checked before kMacKeys by extended_key_code_for_mac. None of these codes appear in kMacKeys, so
// the fallback never overrides an entry.
constexpr std::array kExtendedMacKeys = {
    MacKey{50, KeyCode::Grave}, MacKey{122, KeyCode::F1},  MacKey{120, KeyCode::F2},
    MacKey{99, KeyCode::F3},    MacKey{118, KeyCode::F4},  MacKey{96, KeyCode::F5},
    MacKey{97, KeyCode::F6},    MacKey{98, KeyCode::F7},   MacKey{100, KeyCode::F8},
    MacKey{101, KeyCode::F9},   MacKey{109, KeyCode::F10}, MacKey{103, KeyCode::F11},
    MacKey{111, KeyCode::F12},
};

}  // namespace

KeyCode extended_key_code_for_mac(std::uint16_t mac_key_code) {
    for (const auto& k : kExtendedMacKeys) {
        if (k.mac == mac_key_code) return k.key;
    }
    return key_code_for_mac(mac_key_code);
}

KeyCode key_code_for_mac(std::uint16_t mac_key_code) {
    for (const auto& k : kMacKeys) {
        if (k.mac == mac_key_code) return k.key;
    }
    return KeyCode::Unknown;
}

bool key_suppresses_text(KeyCode key) {
    switch (key) {
        case KeyCode::Escape:
        case KeyCode::Tab:
        case KeyCode::Return:
        case KeyCode::Backspace:
        case KeyCode::Delete:
        case KeyCode::Up:
        case KeyCode::Down:
        case KeyCode::Left:
        case KeyCode::Right:
        case KeyCode::Home:
        case KeyCode::End:
        case KeyCode::PageUp:
        case KeyCode::PageDown:
            return true;
        default:
            return false;
    }
}

std::string drop_control_characters(std::string_view chars) {
    std::string out;
    // Filtering only removes bytes, so the input size is always enough capacity.
    out.reserve(chars.size());
    for (size_t i = 0; i < chars.size(); ++i) {
        auto c = static_cast<unsigned char>(chars[i]);
        // In UTF-8, a byte below 0x20 or equal to 0x7F is always a whole character, so dropping it
        // never splits a multi-byte sequence.
        if (c < 0x20 || c == 0x7F) continue;
        // U+0080 to U+009F are the two bytes C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < chars.size()) {
            auto next = static_cast<unsigned char>(chars[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(chars[i]);
    }
    return out;
}

std::optional<std::string> key_text(KeyCode key, Modifiers modifiers, std::string_view chars) {
    // These checks come before filtering, so a suppressed key or a command or control press gives
    // none even when its characters are printable; command-c types no c.
    if (key_suppresses_text(key) || modifiers.command || modifiers.control) return std::nullopt;
    std::string text = drop_control_characters(chars);
    // Characters made only of controls, such as a lone 0x7F, leave nothing and give none rather
    // than an empty string.
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace quenta
