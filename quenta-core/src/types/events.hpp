// Input vocabulary: modifier keys, key codes, mouse buttons, queued events and
// the callbacks an application receives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quenta {

struct Modifiers {
    bool shift = false;
    bool control = false;
    bool option = false;
    bool command = false;

    constexpr bool operator==(const Modifiers&) const = default;
};

// Modifier-flag bits in the layout the views report (the macOS event layout,
// which the X11 layer reproduces).
inline constexpr uint64_t kShiftFlag = 0x20000;     // bit 17
inline constexpr uint64_t kControlFlag = 0x40000;   // bit 18
inline constexpr uint64_t kOptionFlag = 0x80000;    // bit 19
inline constexpr uint64_t kCommandFlag = 0x100000;  // bit 20

// Each modifier is set when its bit is; caps lock, the function key and the
// device-dependent bits are ignored.
constexpr Modifiers modifiers_from_flags(uint64_t flags) {
    return Modifiers{
        .shift = (flags & kShiftFlag) != 0,
        .control = (flags & kControlFlag) != 0,
        .option = (flags & kOptionFlag) != 0,
        .command = (flags & kCommandFlag) != 0,
    };
}

// One byte, compared by value. The values are fixed: applications store and
// compare them. Views never hand Unknown to an application.
enum class KeyCode : uint8_t {
    A = 0,
    B,
    C,
    D,
    E,
    F,
    G,
    H,
    I,
    J,
    K,
    L,
    M,
    N,
    O,
    P,
    Q,
    R,
    S,
    T,
    U,
    V,
    W,
    X,
    Y,
    Z = 25,
    Num0 = 26,
    Num1,
    Num2,
    Num3,
    Num4,
    Num5,
    Num6,
    Num7,
    Num8,
    Num9 = 35,
    F1 = 36,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12 = 47,
    Escape = 48,
    Tab = 49,
    Minus = 50,
    Space = 51,
    Return = 52,
    Backspace = 53,
    Delete = 54,
    Up = 55,
    Down = 56,
    Left = 57,
    Right = 58,
    Equals = 59,
    LeftBracket = 60,
    RightBracket = 61,
    Backslash = 62,
    Semicolon = 63,
    Quote = 64,
    Comma = 65,
    Grave = 66,
    Period = 67,
    Slash = 68,
    Shift = 69,
    Control = 70,
    Option = 71,
    Command = 72,
    CapsLock = 73,
    Home = 74,
    End = 75,
    PageUp = 76,
    PageDown = 77,
    Insert = 78,
    Enter = 79,  // the keypad's Enter
    Unknown = 80,
};

// The key's name ("A", "F12", "PageDown", …), for diagnostics.
const char* key_code_name(KeyCode key);

// Left and Right are the only kinds the views produce; Other carries the
// platform's button number in value, which the two named kinds never use.
struct MouseButton {
    enum Kind : uint16_t { Left = 0, Right = 1, Middle = 2, Other = 3 };

    Kind kind = Left;
    uint16_t value = 0;

    constexpr MouseButton(Kind k = Left, uint16_t v = 0) : kind(k), value(v) {}  // NOLINT

    constexpr bool operator==(const MouseButton& o) const {
        return kind == o.kind && (kind != Other || value == o.value);
    }
};

// One queued input event. The alternatives are listed in tag order, so the
// variant index is the tag; each alternative also names its tag.
struct Event {
    struct MouseMove {
        static constexpr uint8_t tag = 0;
        float x = 0, y = 0;
    };
    struct MouseEnter {
        static constexpr uint8_t tag = 1;
    };
    struct MouseExit {
        static constexpr uint8_t tag = 2;
    };
    struct MouseDown {
        static constexpr uint8_t tag = 3;
        float x = 0, y = 0;
        MouseButton button;
        uint32_t count = 1;
    };
    struct Click {
        static constexpr uint8_t tag = 4;
        float x = 0, y = 0;
        MouseButton button;
        uint32_t count = 1;
    };
    struct DoubleClick {
        static constexpr uint8_t tag = 5;
        float x = 0, y = 0;
        MouseButton button;
    };
    struct DragStart {
        static constexpr uint8_t tag = 6;
        float x = 0, y = 0;
    };
    struct DragEnd {
        static constexpr uint8_t tag = 7;
        float x = 0, y = 0;
    };
    struct MouseDrag {
        static constexpr uint8_t tag = 8;
        float x = 0, y = 0;    // new position
        float dx = 0, dy = 0;  // since the previous recorded pointer position
    };
    struct MouseUp {
        static constexpr uint8_t tag = 9;
        float x = 0, y = 0;
    };
    struct Scroll {
        static constexpr uint8_t tag = 10;
        float dx = 0, dy = 0;  // delta first,
        float x = 0, y = 0;    // then the pointer position
    };
    struct KeyDown {
        static constexpr uint8_t tag = 11;
        KeyCode key = KeyCode::Unknown;
        Modifiers modifiers;
    };
    struct KeyUp {
        static constexpr uint8_t tag = 12;
        KeyCode key = KeyCode::Unknown;
        Modifiers modifiers;
    };
    struct Resize {
        static constexpr uint8_t tag = 13;
        float width = 0, height = 0;
    };
    struct Text {
        static constexpr uint8_t tag = 14;
        std::string text;
    };

    using Variant =
        std::variant<MouseMove, MouseEnter, MouseExit, MouseDown, Click, DoubleClick, DragStart,
                     DragEnd, MouseDrag, MouseUp, Scroll, KeyDown, KeyUp, Resize, Text>;
    Variant value;

    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Event> && std::is_constructible_v<Variant, T>)
        Event(T v)
        : value(std::move(v)) {}  // NOLINT: Event(Event::MouseUp{…}) is the common form

    uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
};

namespace detail {
template <class V, size_t... I>
constexpr bool tags_are_indices(std::index_sequence<I...>) {
    return ((std::variant_alternative_t<I, V>::tag == I) && ...);
}
}  // namespace detail
static_assert(detail::tags_are_indices<Event::Variant>(
                  std::make_index_sequence<std::variant_size_v<Event::Variant>>{}),
              "Event alternatives must stay in tag order");

// The input callbacks. Coordinates and deltas are view points. Only
// mouse_down and scroll must be supplied; the rest do nothing by default.
class EventHandler {
  public:
    virtual ~EventHandler() = default;

    virtual void mouse_moved(float x, float y) { (void)x, (void)y; }
    virtual void mouse_entered() {}
    virtual void mouse_exited() {}
    virtual void mouse_down(float x, float y, MouseButton button, Modifiers modifiers) = 0;
    virtual void mouse_up(float x, float y, MouseButton button, Modifiers modifiers) {
        (void)x, (void)y, (void)button, (void)modifiers;
    }
    virtual void click(float x, float y, MouseButton button, uint32_t count) {
        (void)x, (void)y, (void)button, (void)count;
    }
    virtual void double_click(float x, float y, MouseButton button) {
        (void)x, (void)y, (void)button;
    }
    virtual void drag_start(float x, float y) { (void)x, (void)y; }
    virtual void drag_move(float x, float y, float dx, float dy) {
        (void)x, (void)y, (void)dx, (void)dy;
    }
    virtual void drag_end(float x, float y) { (void)x, (void)y; }
    // Delta first, then the pointer position.
    virtual void scroll(float dx, float dy, float x, float y) = 0;
    virtual void key_down(KeyCode key, Modifiers modifiers) { (void)key, (void)modifiers; }
    virtual void key_up(KeyCode key, Modifiers modifiers) { (void)key, (void)modifiers; }
    // The text is lent for the call only.
    virtual void text_input(std::string_view text) { (void)text; }
    virtual void focus_gained() {}
    virtual void focus_lost() {}
    virtual void window_resize(float width, float height) { (void)width, (void)height; }
    virtual void window_move(float x, float y) { (void)x, (void)y; }
    virtual void window_close() {}
};

}  // namespace quenta
