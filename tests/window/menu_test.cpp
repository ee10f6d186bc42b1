// The fixed main menu and its key equivalents.
#include "window/menu.hpp"

#include <gtest/gtest.h>

using namespace quenta;

namespace {

// Titles and item counts are collected into parallel vectors, so one comparison checks the menu
// order and another checks each menu's size. Separators sit in m.items too, so they count towards
// each menu's total.
TEST(Menu, TableHasTheMenusInOrderWithTheirEntries) {
    std::vector<std::string_view> titles;
    std::vector<size_t> counts;
    for (const auto& m : main_menu_table()) {
        titles.push_back(m.title);
        counts.push_back(m.items.size());
    }
    EXPECT_EQ(titles, (std::vector<std::string_view>{"Quenta", "File", "Edit", "Selection", "View",
                                                     "Go", "Window", "Help"}));
    // The counts pair with the titles by position: 7 entries for "Quenta", 10 for "View", 1 for
    // "Help".
    EXPECT_EQ(counts, (std::vector<size_t>{7, 6, 7, 2, 10, 3, 2, 1}));
}

TEST(Menu, TitlesUseTheSingleEllipsisCharacter) {
    int with_ellipsis = 0;
    for (const auto& m : main_menu_table()) {
        for (const auto& item : m.items) {
            // No title may spell an ellipsis as three full stops. The streamed title names the
            // offending item when this fails.
            EXPECT_EQ(item.title.find("..."), std::string_view::npos) << item.title;
            if (item.title.ends_with("\u2026")) ++with_ellipsis;
            if (item.title == kSeparatorTitle) {
                // A separator is recognised by its title alone. It must carry an empty id, an
                // empty key and a zero modifier mask.
                EXPECT_TRUE(item.id.empty() && item.key.empty() && item.mask == 0);
            }
        }
    }
    // Settings, Open Vault, Import from Obsidian, Find, Find in Vault.
    EXPECT_EQ(with_ellipsis, 5);
}

TEST(Menu, KeyEquivalents) {
    // Designated initializers leave every flag not named false, so none has no modifier at all and
    // cmd_option differs from cmd only by option.
    const Modifiers none{};
    const Modifiers cmd{.command = true};
    const Modifiers cmd_shift{.shift = true, .command = true};
    const Modifiers cmd_option{.option = true, .command = true};
    struct Case {
        const char* name;
        std::string_view chars;
        Modifiers mods;
        // std::nullopt here means no menu item may match the keystroke.
        std::optional<std::string_view> id;
    };
    const Case cases[] = {
        {"command-q quits", "q", cmd, "quit"},
        {"command-z undoes", "z", cmd, "edit_undo"},
        {"command-shift-z redoes", "Z", cmd_shift, "edit_redo"},
        {"letter case does not decide shift", "z", cmd_shift, "edit_redo"},
        {"command-f finds", "f", cmd, "find"},
        {"command-shift-f finds in the vault", "F", cmd_shift, "find_in_vault"},
        {"command-comma opens settings", ",", cmd, "open_settings"},
        {"command-slash toggles the sidebar", "/", cmd, "toggle_sidebar"},
        {"shift typed the question mark", "?", cmd_shift, "help"},
        {"brackets go to notes", "]", cmd, "next_note"},
        {"command-shift-w closes the vault", "W", cmd_shift, "close_vault"},
        {"command-w alone is nothing", "w", cmd, std::nullopt},
        {"command-shift-q is nothing", "Q", cmd_shift, std::nullopt},
        {"plain q is typing", "q", none, std::nullopt},
        {"an extra option key matches nothing", "q", cmd_option, std::nullopt},
        {"items without a key are never matched", "", cmd, std::nullopt},
        {"several characters match nothing", "qq", cmd, std::nullopt},
    };
    // The cases fix the matching rules. Letter case does not decide shift ("z" with command-shift
    // still redoes). A shifted character such as "?" matches with shift held. An extra modifier,
    // an empty string or several characters match nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // match_key_equivalent gives back the matching item's id, or std::nullopt. SCOPED_TRACE
        // labels any failure with the case name.
        EXPECT_EQ(match_key_equivalent(c.chars, c.mods), c.id);
    }
}

}  // namespace
