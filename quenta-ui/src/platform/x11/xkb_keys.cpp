/*
 * Translates X keyboard input into what the view expects, and keeps no state, so the three public
 * functions can be called in any order. XKB key names become Mac virtual key codes through a
 * linear scan of a constant table. Keysyms become UTF-8 text in three ways: F1 to F35 by their
 * offset from F1's private-use character, other function and navigation keys through a second
 * table, and plain keysyms as the Latin-1 or Unicode code point they carry. Every text result
 * passes through the local encoder utf8_of.
 */
#include "platform/x11/xkb_keys.hpp"

#include <array>

namespace quenta {
namespace {

// One row of the name table. The XKB name is a string_view over a literal, so comparing it with a
// caller's name compares characters.
struct KeyName {
    std::string_view xkb;
    std::uint16_t mac;
};

// Positions of the ANSI/ISO main block, the editing block, the function row
// and the keypad. Modifier keys are left out: they never reach the view.
constexpr std::array kKeyNames = {
    KeyName{"TLDE", 0x32}, KeyName{"AE01", 0x12}, KeyName{"AE02", 0x13}, KeyName{"AE03", 0x14},
    KeyName{"AE04", 0x15}, KeyName{"AE05", 0x17}, KeyName{"AE06", 0x16}, KeyName{"AE07", 0x1A},
    KeyName{"AE08", 0x1C}, KeyName{"AE09", 0x19}, KeyName{"AE10", 0x1D}, KeyName{"AE11", 0x1B},
    KeyName{"AE12", 0x18}, KeyName{"BKSP", 0x33}, KeyName{"TAB", 0x30},  KeyName{"AD01", 0x0C},
    KeyName{"AD02", 0x0D}, KeyName{"AD03", 0x0E}, KeyName{"AD04", 0x0F}, KeyName{"AD05", 0x11},
    KeyName{"AD06", 0x10}, KeyName{"AD07", 0x20}, KeyName{"AD08", 0x22}, KeyName{"AD09", 0x1F},
    KeyName{"AD10", 0x23}, KeyName{"AD11", 0x21}, KeyName{"AD12", 0x1E}, KeyName{"BKSL", 0x2A},
    KeyName{"AC01", 0x00}, KeyName{"AC02", 0x01}, KeyName{"AC03", 0x02}, KeyName{"AC04", 0x03},
    KeyName{"AC05", 0x05}, KeyName{"AC06", 0x04}, KeyName{"AC07", 0x26}, KeyName{"AC08", 0x28},
    KeyName{"AC09", 0x25}, KeyName{"AC10", 0x29}, KeyName{"AC11", 0x27}, KeyName{"RTRN", 0x24},
    KeyName{"LSGT", 0x0A}, KeyName{"AB01", 0x06}, KeyName{"AB02", 0x07}, KeyName{"AB03", 0x08},
    KeyName{"AB04", 0x09}, KeyName{"AB05", 0x0B}, KeyName{"AB06", 0x2D}, KeyName{"AB07", 0x2E},
    KeyName{"AB08", 0x2B}, KeyName{"AB09", 0x2F}, KeyName{"AB10", 0x2C}, KeyName{"SPCE", 0x31},
    KeyName{"ESC", 0x35},  KeyName{"FK01", 0x7A}, KeyName{"FK02", 0x78}, KeyName{"FK03", 0x63},
    KeyName{"FK04", 0x76}, KeyName{"FK05", 0x60}, KeyName{"FK06", 0x61}, KeyName{"FK07", 0x62},
    KeyName{"FK08", 0x64}, KeyName{"FK09", 0x65}, KeyName{"FK10", 0x6D}, KeyName{"FK11", 0x67},
    KeyName{"FK12", 0x6F}, KeyName{"FK13", 0x69}, KeyName{"FK14", 0x6B}, KeyName{"FK15", 0x71},
    KeyName{"FK16", 0x6A}, KeyName{"FK17", 0x40}, KeyName{"FK18", 0x4F}, KeyName{"FK19", 0x50},
    KeyName{"FK20", 0x5A}, KeyName{"INS", 0x72},  KeyName{"HELP", 0x72}, KeyName{"HOME", 0x73},
    KeyName{"PGUP", 0x74}, KeyName{"DELE", 0x75}, KeyName{"END", 0x77},  KeyName{"PGDN", 0x79},
    KeyName{"LEFT", 0x7B}, KeyName{"RGHT", 0x7C}, KeyName{"DOWN", 0x7D}, KeyName{"UP", 0x7E},
    KeyName{"KPDL", 0x41}, KeyName{"KPMU", 0x43}, KeyName{"KPAD", 0x45}, KeyName{"NMLK", 0x47},
    KeyName{"KPDV", 0x4B}, KeyName{"KPEN", 0x4C}, KeyName{"KPSU", 0x4E}, KeyName{"KPEQ", 0x51},
    KeyName{"KP0", 0x52},  KeyName{"KP1", 0x53},  KeyName{"KP2", 0x54},  KeyName{"KP3", 0x55},
    KeyName{"KP4", 0x56},  KeyName{"KP5", 0x57},  KeyName{"KP6", 0x58},  KeyName{"KP7", 0x59},
    KeyName{"KP8", 0x5B},  KeyName{"KP9", 0x5C},  KeyName{"AE13", 0x5D}, KeyName{"AB11", 0x5E},
};

// One row of the function-key table: an X keysym and the single character function_key_characters
// encodes for it.
struct FunctionKey {
    unsigned long keysym;
    char32_t character;
};

// X keysyms and the private-use characters of the same keys.
constexpr std::array kFunctionKeys = {
    FunctionKey{0xFF52, 0xF700},  // Up
    FunctionKey{0xFF54, 0xF701},  // Down
    FunctionKey{0xFF51, 0xF702},  // Left
    FunctionKey{0xFF53, 0xF703},  // Right
    FunctionKey{0xFF63, 0xF727},  // Insert
    FunctionKey{0xFFFF, 0xF728},  // Delete
    FunctionKey{0xFF50, 0xF729},  // Home
    FunctionKey{0xFF58, 0xF72A},  // Begin
    FunctionKey{0xFF57, 0xF72B},  // End
    FunctionKey{0xFF55, 0xF72C},  // Prior (Page Up)
    FunctionKey{0xFF56, 0xF72D},  // Next (Page Down)
    FunctionKey{0xFF61, 0xF72E},  // Print
    FunctionKey{0xFF14, 0xF72F},  // Scroll_Lock
    FunctionKey{0xFF13, 0xF730},  // Pause
    FunctionKey{0xFF15, 0xF731},  // Sys_Req
    FunctionKey{0xFF6B, 0xF732},  // Break
    FunctionKey{0xFF67, 0xF735},  // Menu
    FunctionKey{0xFF60, 0xF741},  // Select
    FunctionKey{0xFF62, 0xF742},  // Execute
    FunctionKey{0xFF65, 0xF743},  // Undo
    FunctionKey{0xFF66, 0xF744},  // Redo
    FunctionKey{0xFF68, 0xF745},  // Find
    FunctionKey{0xFF6A, 0xF746},  // Help
};

// F1 to F35 are consecutive keysyms, so their characters are computed by offset from these bounds
// rather than listed.
constexpr unsigned long kKeysymF1 = 0xFFBE;
constexpr unsigned long kKeysymF35 = 0xFFE0;
constexpr char32_t kF1Character = 0xF704;

// Nothing for a value past U+10FFFF.
std::string utf8_of(unsigned long cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Three bytes for U+0800 to U+FFFF. For example, U+F700 becomes EF 9C 80: 0xE0 | 0xF, then
        // 0x80 | 0x1C, then 0x80 | 0x00.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x110000) {
        // Four bytes for U+10000 to U+10FFFF. Here cp >> 18 is at most 4, so the lead byte stays
        // within F0 to F4.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

}  // namespace

std::optional<std::string> function_key_characters(unsigned long keysym) {
    // F1 to F35 map onto consecutive characters starting at U+F704. For example, keysym 0xFFC0 is
    // two past F1 and gives U+F706.
    if (keysym >= kKeysymF1 && keysym <= kKeysymF35) {
        return utf8_of(kF1Character + static_cast<char32_t>(keysym - kKeysymF1));
    }
    // Other keys are found by a linear scan of the table. A keysym in neither place, such as a
    // letter, gets none.
    for (const auto& k : kFunctionKeys) {
        if (k.keysym == keysym) return utf8_of(k.character);
    }
    return std::nullopt;
}

std::string keysym_text(unsigned long keysym) {
    // Printable ASCII and printable Latin-1 keysyms equal their code points. The control ranges
    // 0x00 to 0x1F and 0x7F to 0x9F fall through and give empty text.
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
        return utf8_of(keysym);
    }
    // Unicode keysyms carry the code point in their low 24 bits. For example, 0x010020AC gives
    // U+20AC, encoded as E2 82 AC. A code point past U+10FFFF leaves utf8_of's result empty.
    if ((keysym & 0xFF000000) == 0x01000000) return utf8_of(keysym & 0x00FFFFFF);
    return {};
}

std::uint16_t mac_key_code_for_xkb_name(std::string_view name) {
    // The comparison is exact and case-sensitive, in table order, so the first row with the name
    // decides.
    for (const auto& k : kKeyNames) {
        if (k.xkb == name) return k.mac;
    }
    // Any name not in the table, an empty one included, gets kNoMacKeyCode.
    return kNoMacKeyCode;
}

}  // namespace quenta
