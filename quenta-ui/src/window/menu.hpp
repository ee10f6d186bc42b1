// The fixed main menu every application gets. X11 has no global menu bar, so
// the menu is kept as data: its key equivalents are matched on key presses
// before the view sees them, and `MenuBar::choose` stands for a click. No
// item acts on its own (Quit, Hide and Minimize included): each only reports
// its identifier to the application.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "types/events.hpp"

namespace quenta {

class QuentaView;

// An item whose title is kSeparatorTitle is a separator.
inline constexpr std::string_view kSeparatorTitle = "__SEPARATOR__";

struct MenuItemSpec {
    std::string_view title;
    std::string_view id;
    std::string_view key;  // one character, or empty for none
    std::uint64_t mask;    // modifier flags, Mac layout: 0x100000 command, 0x20000 shift
};

struct MenuSpec {
    std::string_view title;
    std::span<const MenuItemSpec> items;
};

// The menus in menu-bar order.
std::span<const MenuSpec> main_menu_table();

// The identifier of the item whose key equivalent this key press is, or
// none. `chars` is what the key types with shift applied but control
// ignored ("Z" for control-shift-z, "?" for control-shift-slash). A letter
// matches in either case, and shift must then be held exactly when the item
// asks for it; any other character must match exactly, shift being part of
// typing it. Command, control and option must equal the item's mask.
std::optional<std::string_view> match_key_equivalent(std::string_view chars, Modifiers modifiers);

class MenuBar {
  public:
    explicit MenuBar(QuentaView& target) : target_(target) {}

    // Chooses the item with this identifier, as a click on it would: the
    // target view reports it to the application. False when no item has it.
    bool choose(std::string_view id);
    // Chooses the item whose key equivalent the press is; false when none is.
    bool perform_key_equivalent(std::string_view chars, Modifiers modifiers);

  private:
    QuentaView& target_;
};

// The main menu, every item targeting `view`.
MenuBar build_main_menu(QuentaView& view);

}  // namespace quenta
