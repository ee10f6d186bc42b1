/*
 * Turns a KeyCode into its name by using the key's byte value as an index into a fixed table of
 * names.
 */
#include "types/events.hpp"

#include <array>

namespace quenta {

namespace {

// Entry i names the key whose value is i: index 47 is "F12" and index 80 is "Unknown". The 81
// entries cover every value from 0 to Unknown, so any change to KeyCode must be made here too, in
// the same order.
constexpr std::array<const char*, 81> kKeyNames = {
    "A",           "B",
    "C",           "D",
    "E",           "F",
    "G",           "H",
    "I",           "J",
    "K",           "L",
    "M",           "N",
    "O",           "P",
    "Q",           "R",
    "S",           "T",
    "U",           "V",
    "W",           "X",
    "Y",           "Z",
    "Num0",        "Num1",
    "Num2",        "Num3",
    "Num4",        "Num5",
    "Num6",        "Num7",
    "Num8",        "Num9",
    "F1",          "F2",
    "F3",          "F4",
    "F5",          "F6",
    "F7",          "F8",
    "F9",          "F10",
    "F11",         "F12",
    "Escape",      "Tab",
    "Minus",       "Space",
    "Return",      "Backspace",
    "Delete",      "Up",
    "Down",        "Left",
    "Right",       "Equals",
    "LeftBracket", "RightBracket",
    "Backslash",   "Semicolon",
    "Quote",       "Comma",
    "Grave",       "Period",
    "Slash",       "Shift",
    "Control",     "Option",
    "Command",     "CapsLock",
    "Home",        "End",
    "PageUp",      "PageDown",
    "Insert",      "Enter",
    "Unknown",
};

}  // namespace

const char* key_code_name(KeyCode key) {
    const auto i = static_cast<size_t>(key);
    // A byte from 81 to 255, which names no key, gets "Unknown" instead of reading past the table.
    return i < kKeyNames.size() ? kKeyNames[i] : "Unknown";
}

}  // namespace quenta
