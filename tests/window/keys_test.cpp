// Key tables: positional names to key codes, and text filtering.
#include "window/keys.hpp"

#include <gtest/gtest.h>

#include "platform/x11/xkb_keys.hpp"

using namespace quenta;

namespace {

// An XKB position name goes to a Mac virtual key code and from there to the view's KeyCode, so
// letters follow their physical position whatever the layout. Names the table lacks, the empty
// name included, end at Unknown.
TEST(Keys, XkbNamesReachTheViewKeys) {
    struct Case {
        std::string_view xkb;
        KeyCode key;
    };
    const Case cases[] = {
        {"AC01", KeyCode::A},
        {"AB05", KeyCode::B},
        {"AD01", KeyCode::Q},
        {"AD06", KeyCode::Y},
        {"AB01", KeyCode::Z},
        {"AB07", KeyCode::M},
        {"AC09", KeyCode::L},
        {"RTRN", KeyCode::Return},
        {"TAB", KeyCode::Tab},
        {"SPCE", KeyCode::Space},
        {"BKSP", KeyCode::Backspace},
        {"ESC", KeyCode::Escape},
        {"DELE", KeyCode::Delete},
        {"HOME", KeyCode::Home},
        {"END", KeyCode::End},
        {"PGUP", KeyCode::PageUp},
        {"PGDN", KeyCode::PageDown},
        {"UP", KeyCode::Up},
        {"DOWN", KeyCode::Down},
        {"LEFT", KeyCode::Left},
        {"RGHT", KeyCode::Right},
        // Keys the view has no code for.
        {"AE05", KeyCode::Unknown},
        {"FK01", KeyCode::Unknown},
        {"TLDE", KeyCode::Unknown},
        {"KPEN", KeyCode::Unknown},
        {"LCTL", KeyCode::Unknown},
        {"", KeyCode::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xkb));
        EXPECT_EQ(key_code_for_mac(mac_key_code_for_xkb_name(c.xkb)), c.key);
    }
}

// KeyCode numbers the letters from A as 0 through Z as 25, which is why each result is compared
// with its letter minus 'a'.
TEST(Keys, EveryLetterPositionMapsToItsLetter) {
    // QWERTY rows, by XKB position.
    const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const char* prefixes[] = {"AD", "AC", "AB"};
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; rows[r][i]; ++i) {
            char name[16];
            // "%02d" gives the two-digit column XKB uses, counted from 01, so the first key of the
            // top row is "AD01", which is q.
            std::snprintf(name, sizeof name, "%s%02d", prefixes[r], i + 1);
            KeyCode k = key_code_for_mac(mac_key_code_for_xkb_name(name));
            EXPECT_EQ(static_cast<int>(k), rows[r][i] - 'a') << name;
        }
    }
}

// Function, arrow and editing keysyms become a private-use character as text; letters and Return
// give nullopt, so they are left to the normal text path.
TEST(Keys, FunctionKeysTypePrivateUseCharacters) {
    struct Case {
        const char* name;
        unsigned long keysym;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"F1", 0xFFBE, "\uF704"},
        {"F12", 0xFFC9, "\uF70F"},
        {"up arrow", 0xFF52, "\uF700"},
        {"forward delete", 0xFFFF, "\uF728"},
        {"help", 0xFF6A, "\uF746"},
        {"a letter is no function key", 'a', std::nullopt},
        {"return neither", 0xFF0D, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(function_key_characters(c.keysym), c.text);
    }
}

// The filter works on UTF-8 text. It removes C0 controls, DEL and the two-byte C1 controls, and it
// keeps every other character, including the private-use characters produced by the function keys
// above.
TEST(Keys, ControlCharactersAreDropped) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string out;
    };
    // The C0 case is written as separate literals because a hex escape would otherwise swallow the
    // following 'a' or 'b' as another hex digit. It also gives an explicit length of 5, because
    // the leading NUL would otherwise end the view at length zero.
    const Case cases[] = {
        {"plain text kept", "ab c", "ab c"},
        {"C0 controls and DEL dropped",
         std::string_view("\x00"
                          "a\x1f\x7f"
                          "b",
                          5),
         "ab"},
        {"C1 controls dropped", "x\xC2\x80y\xC2\x9Fz", "xyz"},
        {"Latin-1 letters after C1 kept", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
        {"private-use function key kept", "\xEF\x9C\x84", "\xEF\x9C\x84"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drop_control_characters(c.in), c.out);
    }
}

}  // namespace
