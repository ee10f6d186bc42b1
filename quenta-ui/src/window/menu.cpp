/*
 * Keeps the main menu as constant item tables, one array per menu, gathered into kMainMenu in
 * menu-bar order. Key equivalents are matched by walking every item of every menu in that order
 * and taking the first whose key and modifiers fit. MenuBar holds only a reference to its target
 * view and passes each chosen identifier to the view's menu_action, so the view has to outlive the
 * MenuBar.
 */
#include "window/menu.hpp"

#include <array>

#include "window/view.hpp"

namespace quenta {
namespace {

constexpr std::uint64_t kCmd = kCommandFlag;
constexpr std::uint64_t kCmdShift = kCommandFlag | kShiftFlag;
// A separator has an empty key, so key matching skips it, and has_item excludes it by title, so
// choosing never reaches it.
constexpr MenuItemSpec kSeparator{kSeparatorTitle, "", "", 0};

constexpr std::array kQuentaItems = {
    MenuItemSpec{"About Quenta", "about", "", 0},
    kSeparator,
    MenuItemSpec{"Settings\u2026", "open_settings", ",", kCmd},
    kSeparator,
    MenuItemSpec{"Hide Quenta", "hide", "h", kCmd},
    kSeparator,
    MenuItemSpec{"Quit Quenta", "quit", "q", kCmd},
};
constexpr std::array kFileItems = {
    MenuItemSpec{"New Note", "new_note", "n", kCmd},
    MenuItemSpec{"Open Vault\u2026", "open_vault", "o", kCmd},
    MenuItemSpec{"Import from Obsidian\u2026", "import_obsidian", "", 0},
    kSeparator,
    MenuItemSpec{"Save", "save", "s", kCmd},
    MenuItemSpec{"Close Vault", "close_vault", "w", kCmdShift},
};
constexpr std::array kEditItems = {
    MenuItemSpec{"Undo", "edit_undo", "z", kCmd},
    MenuItemSpec{"Redo", "edit_redo", "z", kCmdShift},
    kSeparator,
    MenuItemSpec{"Cut", "edit_cut", "x", kCmd},
    MenuItemSpec{"Copy", "edit_copy", "c", kCmd},
    MenuItemSpec{"Paste", "edit_paste", "v", kCmd},
    MenuItemSpec{"Select All", "edit_select_all", "a", kCmd},
};
constexpr std::array kSelectionItems = {
    MenuItemSpec{"Find\u2026", "find", "f", kCmd},
    MenuItemSpec{"Find in Vault\u2026", "find_in_vault", "f", kCmdShift},
};
constexpr std::array kViewItems = {
    MenuItemSpec{"Toggle Sidebar", "toggle_sidebar", "/", kCmd},
    MenuItemSpec{"Toggle Preview", "toggle_preview", "p", kCmdShift},
    MenuItemSpec{"Toggle Breadcrumbs", "toggle_breadcrumbs", "b", kCmdShift},
    kSeparator,
    MenuItemSpec{"Layout Edit Mode", "toggle_layout_edit", "l", kCmdShift},
    MenuItemSpec{"Reset Layout", "reset_layout", "", 0},
    kSeparator,
    MenuItemSpec{"Theme: Dark", "theme_dark", "", 0},
    MenuItemSpec{"Theme: Light", "theme_light", "", 0},
    MenuItemSpec{"Theme: Dim", "theme_dim", "", 0},
};
constexpr std::array kGoItems = {
    MenuItemSpec{"Next Note", "next_note", "]", kCmd},
    MenuItemSpec{"Previous Note", "prev_note", "[", kCmd},
    MenuItemSpec{"Open Graph", "open_graph", "g", kCmdShift},
};
constexpr std::array kWindowItems = {
    MenuItemSpec{"Minimize", "window_minimize", "m", kCmd},
    MenuItemSpec{"Zoom", "window_zoom", "", 0},
};
constexpr std::array kHelpItems = {
    MenuItemSpec{"Quenta Help", "help", "?", kCmd},
};

constexpr std::array kMainMenu = {
    MenuSpec{"Quenta", kQuentaItems}, MenuSpec{"File", kFileItems},
    MenuSpec{"Edit", kEditItems},     MenuSpec{"Selection", kSelectionItems},
    MenuSpec{"View", kViewItems},     MenuSpec{"Go", kGoItems},
    MenuSpec{"Window", kWindowItems}, MenuSpec{"Help", kHelpItems},
};

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letter keys are stored in lower case and the typed letter is lowered before comparing. So
// command-shift-z typed as "Z" fails Undo, which asks for no shift, and matches Redo.
bool modifiers_match(const MenuItemSpec& item, char typed, Modifiers m) {
    bool want_shift = (item.mask & kShiftFlag) != 0;
    if (is_ascii_letter(item.key[0])) {
        if (ascii_lower(typed) != item.key[0] || m.shift != want_shift) return false;
    } else {
        // Other characters need shift only when the item asks for it. For example, "?" with
        // command and shift matches Help, whose mask has command alone.
        if (typed != item.key[0] || (want_shift && !m.shift)) return false;
    }
    // Command, control and option must equal the mask exactly, so an extra option press matches
    // nothing.
    return m.command == ((item.mask & kCommandFlag) != 0) &&
           m.control == ((item.mask & kControlFlag) != 0) &&
           m.option == ((item.mask & kOptionFlag) != 0);
}

bool has_item(std::string_view id) {
    for (const auto& menu : kMainMenu) {
        for (const auto& item : menu.items) {
            if (item.title != kSeparatorTitle && item.id == id) return true;
        }
    }
    return false;
}

}  // namespace

std::span<const MenuSpec> main_menu_table() {
    return kMainMenu;
}

std::optional<std::string_view> match_key_equivalent(std::string_view chars, Modifiers modifiers) {
    // Empty or multi-character input never matches, since key equivalents are single characters.
    if (chars.size() != 1) return std::nullopt;
    for (const auto& menu : kMainMenu) {
        for (const auto& item : menu.items) {
            // Items without a key equivalent are skipped here, so modifiers_match only ever reads
            // item.key[0] on a non-empty key.
            if (item.key.empty()) continue;
            if (modifiers_match(item, chars[0], modifiers)) return item.id;
        }
    }
    return std::nullopt;
}

bool MenuBar::choose(std::string_view id) {
    // Unknown identifiers are refused before the view is told, so menu_action only receives ids
    // from the table.
    if (!has_item(id)) return false;
    target_.menu_action(id);
    return true;
}

bool MenuBar::perform_key_equivalent(std::string_view chars, Modifiers modifiers) {
    auto id = match_key_equivalent(chars, modifiers);
    if (!id) return false;
    // The matched id points into the constant tables, so it stays valid after this call.
    target_.menu_action(*id);
    return true;
}

MenuBar build_main_menu(QuentaView& view) {
    return MenuBar(view);
}

}  // namespace quenta
