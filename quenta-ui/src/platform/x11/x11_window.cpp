/*
 * Creates and runs one X11 top-level window for a view. The constructor picks a 24-bit TrueColor
 * visual, creates the window, publishes its title, class, protocols and size hints, then loads
 * modifier bits, XKB key names and an input method. The run loop calls dispatch, which drains the
 * queue into handle; handle routes input to the key, button and motion handlers, which turn pixels
 * into points and call view_. before_wait paints when needs_display_ is set: display_pass draws
 * into a Cairo image and copy_to_window sends it with XPutImage, which Expose also uses. A window
 * drag goes to the window manager through _NET_WM_MOVERESIZE, or else runs a nested loop that ends
 * when handle sees the left button's release.
 */
#include "platform/x11/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/x11/xkb_keys.hpp"
#include "window/menu.hpp"

namespace quenta {
namespace {

// _NET_WM_MOVERESIZE direction that moves the window with the pointer.
constexpr long kNetWmMoveResizeMove = 8;
// _NET_WM_MOVERESIZE and friends: the request comes from a normal
// application, not a pager.
constexpr long kNetWmSourceApplication = 1;

// _MOTIF_WM_HINTS, the one hint most window managers read for decorations.
struct MotifHints {
    // The property carries five 32-bit items in this order; with format 32, Xlib reads each item
    // as a C long, so every field is long-sized, and set_motif_hints passes a count of 5.
    unsigned long flags;
    unsigned long functions;
    unsigned long decorations;
    long input_mode;
    unsigned long status;
};
// The two kMwmHints bits mark which of `functions` and `decorations` the window manager should
// read; the other values are bits within those two fields.
enum : unsigned long {
    kMwmHintsFunctions = 1,
    kMwmHintsDecorations = 2,
    kMwmFuncResize = 2,
    kMwmFuncMove = 4,
    kMwmFuncMinimize = 8,
    kMwmFuncMaximize = 16,
    kMwmFuncClose = 32,
    kMwmDecorBorder = 2,
    kMwmDecorResizeH = 4,
    kMwmDecorTitle = 8,
    kMwmDecorMenu = 16,
    kMwmDecorMinimize = 32,
    kMwmDecorMaximize = 64,
};

// True for an empty string. It decides whether a title can go to WM_NAME as a plain STRING, and
// whether XLookupString's bytes can be used as text.
bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

X11Window::X11Window(Display* display, RunLoop& loop, const WindowFields& fields, int backing_scale,
                     std::unique_ptr<RendererFactory> renderers)
    : display_(display),
      loop_(loop),
      screen_(DefaultScreen(display)),
      scale_(std::max(backing_scale, 1)),
      renderers_(std::move(renderers)) {
    ::Window root = RootWindow(display_, screen_);
    // The retained image is Cairo's ARGB32, which only a 24-bit TrueColor
    // visual with 32-bit pixels takes as it is.
    XVisualInfo vi{};
    // These are the fallbacks when the server has no 24-bit TrueColor visual.
    int depth = DefaultDepth(display_, screen_);
    visual_ = DefaultVisual(display_, screen_);
    if (XMatchVisualInfo(display_, screen_, 24, TrueColor, &vi)) {
        visual_ = vi.visual;
        depth = 24;
    }
    // The window may use a visual other than the root's, and X then requires a colormap made for
    // that visual, or XCreateWindow fails with BadMatch.
    colormap_ = XCreateColormap(display_, root, visual_, AllocNone);
    resizable_ = fields.resizable;

    // The screen's pixels are the points of the description times the
    // scale, made to fit the screen.
    const PixelRect placed = place_window(Size{fields.width, fields.height}, content_origin(fields),
                                          scale_, screen_size());
    // From here on, width_ and height_ are pixels; the view sees them only through to_points.
    width_ = placed.width;
    height_ = placed.height;
    const int x = placed.x;
    const int y = placed.y;

    XSetWindowAttributes attrs{};
    attrs.colormap = colormap_;
    attrs.background_pixmap = None;  // an Expose re-copies the frame; no server clear first
    attrs.border_pixel = 0;
    // On a resize the server keeps the old contents at the top left instead of discarding them, so
    // the stale frame stays visible until the next paint is copied in.
    attrs.bit_gravity = NorthWestGravity;
    attrs.event_mask = ExposureMask | StructureNotifyMask | FocusChangeMask | KeyPressMask |
                       KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    window_ = XCreateWindow(display_, root, x, y, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), 0, depth, InputOutput, visual_,
                            CWColormap | CWBackPixmap | CWBorderPixel | CWBitGravity | CWEventMask,
                            &attrs);
    gc_ = XCreateGC(display_, window_, 0, nullptr);

    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    // The title's UTF-8 bytes are stored as they are, with the length taken from size() and no
    // terminating NUL.
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(fields.title.data()),
                    static_cast<int>(fields.title.size()));
    if (is_ascii(fields.title)) {
        XStoreName(display_, window_, fields.title.c_str());
    } else {
        char* list[] = {const_cast<char*>(fields.title.c_str())};
        XTextProperty text{};
        // A positive result counts characters that could not be converted, and a negative one is
        // an error, so `>= Success` also accepts a partial conversion.
        if (Xutf8TextListToTextProperty(display_, list, 1, XStdICCTextStyle, &text) >= Success) {
            XSetWMName(display_, window_, &text);
            XFree(text.value);
        }
    }

    XClassHint class_hint{};
    // XClassHint takes non-const char*, so the name is copied into a local string that stays alive
    // until XSetClassHint has run.
    std::string res_name = program_invocation_short_name;
    class_hint.res_name = res_name.data();
    class_hint.res_class = const_cast<char*>("Quenta");
    XWMHints wm_hints{};
    // With input True, the window expects the window manager to give it the focus when it is
    // clicked.
    wm_hints.flags = InputHint | StateHint;
    wm_hints.input = True;
    wm_hints.initial_state = NormalState;
    XSetWMHints(display_, window_, &wm_hints);
    XSetClassHint(display_, window_, &class_hint);

    wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    wm_delete_window_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    // After this, the close button arrives as a WM_PROTOCOLS ClientMessage, which handle turns
    // into loop_.stop().
    XSetWMProtocols(display_, window_, &wm_delete_window_, 1);

    // Format-32 properties are read from an array of C long, hence the long copy of the pid.
    long pid = static_cast<long>(::getpid());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    Atom normal = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&normal), 1);

    // The position is the application's own choice, and it names where the
    // content goes (static gravity), not the window manager's frame.
    hints_.flags = USPosition | PPosition | USSize | PSize | PWinGravity;
    hints_.x = x;
    hints_.y = y;
    hints_.width = width_;
    hints_.height = height_;
    hints_.win_gravity = StaticGravity;
    // These hints are sent first; set_motif_hints may add equal minimum and maximum sizes and send
    // them again.
    set_normal_hints();
    set_motif_hints(style_mask(fields));

    find_modifier_bits();
    // A held key repeats as presses alone, with one release when it is let
    // go, instead of X's release-and-press pair for every repeat.
    Bool detectable = False;
    // The result in `detectable` goes unread; without server support, repeats still arrive as
    // release and press pairs.
    XkbSetDetectableAutoRepeat(display_, True, &detectable);
    // Only the key names are fetched into the map; mac_key_code reads nothing else from it.
    xkb_ = XkbGetMap(display_, 0, XkbUseCoreKbd);
    if (xkb_) XkbGetNames(display_, XkbKeyNamesMask, xkb_);
    open_input_method();
}

// The input context belongs to the input method, so it is destroyed before the method is closed.
X11Window::~X11Window() {
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XFreeColormap(display_, colormap_);
}

void X11Window::set_normal_hints() {
    XSetWMNormalHints(display_, window_, &hints_);
}

// Example: a titled, closable style without resize or minimize gives functions Move|Close (4|32 =
// 36) and decorations Border|Title|Menu (2|8|16 = 26), and the size is pinned with equal minimum
// and maximum.
void X11Window::set_motif_hints(std::uint64_t style) {
    MotifHints mh{};
    mh.flags = kMwmHintsFunctions | kMwmHintsDecorations;
    mh.functions = kMwmFuncMove;
    if (style & kStyleClosable) mh.functions |= kMwmFuncClose;
    if (style & kStyleMiniaturizable) mh.functions |= kMwmFuncMinimize;
    if (style & kStyleResizable) mh.functions |= kMwmFuncResize | kMwmFuncMaximize;
    if (style & kStyleTitled) {
        mh.decorations = kMwmDecorBorder | kMwmDecorTitle | kMwmDecorMenu;
        if (style & kStyleMiniaturizable) mh.decorations |= kMwmDecorMinimize;
        if (style & kStyleResizable) mh.decorations |= kMwmDecorResizeH | kMwmDecorMaximize;
    }
    Atom motif = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display_, window_, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&mh), 5);
    // A window without the resizable style keeps its size; the window
    // manager learns that from equal minimum and maximum sizes.
    if (!(style & kStyleResizable)) {
        hints_.flags |= PMinSize | PMaxSize;
        hints_.min_width = hints_.max_width = width_;
        hints_.min_height = hints_.max_height = height_;
        set_normal_hints();
    }
}

void X11Window::set_icon(const std::vector<unsigned long>& net_wm_icon) {
    // A valid icon needs at least its width and height; the property's length is the vector's
    // element count, in 32-bit items.
    if (net_wm_icon.size() < 2) return;
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_ICON", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(net_wm_icon.data()),
                    static_cast<int>(net_wm_icon.size()));
}

void X11Window::show() {
    XMapRaised(display_, window_);
    // Flushed at once, because the map request could otherwise sit in Xlib's buffer; the focus is
    // set later, on MapNotify.
    XFlush(display_);
}

void X11Window::apply_size_limits(const SizeLimits& limits) {
    // A fixed-size window already has equal minimum and maximum sizes from set_motif_hints, so
    // limits would only loosen them.
    if (!resizable_) return;  // already fixed at its size
    if (limits.min) {
        const PixelSize min = fit_min_size(*limits.min, scale_, screen_size());
        hints_.flags |= PMinSize;
        hints_.min_width = min.width;
        hints_.min_height = min.height;
    }
    if (limits.max) {
        hints_.flags |= PMaxSize;
        // Example: a maximum width of 300.4 points at scale 2 is lround(600.8), or 601 pixels.
        // Unlike the minimum, the maximum is not fitted to the screen.
        hints_.max_width = to_pixels(limits.max->width);
        hints_.max_height = to_pixels(limits.max->height);
    }
    // The flags accumulate across calls, so a minimum set earlier stays when only a maximum
    // arrives later.
    if (limits.min || limits.max) set_normal_hints();
}

void X11Window::find_modifier_bits() {
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return;
    // The modifier map is a table of rows for Mod1 to Mod5, each max_keypermod keycodes wide. A
    // row's mask is 1 << its index: Super found in row 6 gives 64, which is Mod4Mask. A later
    // match overwrites an earlier one, and masks with no match keep their previous values.
    for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            ::KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
            if (!code) continue;
            // Only the base keysym (group 0, level 0) is checked, which is what names a modifier
            // key.
            KeySym sym = XkbKeycodeToKeysym(display_, code, 0, 0);
            unsigned bit = 1u << mod;
            if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R) {
                alt_mask_ = bit;
            } else if (sym == XK_Super_L || sym == XK_Super_R) {
                super_mask_ = bit;
            }
        }
    }
    XFreeModifiermap(map);
}

void X11Window::open_input_method() {
    // An empty modifier list honours XMODIFIERS; without a running input
    // method server Xlib falls back to its built-in one (compose sequences).
    XSetLocaleModifiers("");
    im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
    if (!im_) {
        XSetLocaleModifiers("@im=none");
        im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
    }
    if (!im_) return;
    // The input method is asked for no pre-edit or status display of its own; composed text
    // arrives only when committed.
    ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                    window_, XNFocusWindow, window_, nullptr);
    if (!ic_) return;
    long im_events = 0;
    // The input method may need events the window does not select itself; these are added to the
    // current mask rather than replacing it.
    XGetICValues(ic_, XNFilterEvents, &im_events, nullptr);
    XWindowAttributes a{};
    XGetWindowAttributes(display_, window_, &a);
    XSelectInput(display_, window_, a.your_event_mask | im_events);
}

PixelSize X11Window::screen_size() const {
    return PixelSize{DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
}

Point X11Window::to_points(int x, int y) const {
    // Example: at scale 2, pixel (101, 50) becomes point (50.5, 25).
    return Point{static_cast<float>(x) / static_cast<float>(scale_),
                 static_cast<float>(y) / static_cast<float>(scale_)};
}

int X11Window::to_pixels(float points) const {
    // Rounded to the nearest pixel with a floor of 1: 0.2 points at scale 1 rounds to 0 and
    // becomes 1.
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(points) * scale_)));
}

Size X11Window::view_size() {
    Point p = to_points(width_, height_);
    return Size{p.x, p.y};
}

std::unique_ptr<DrawContext> X11Window::create_renderer(Rect bounds) {
    // Without a factory there is no renderer, and display_pass is never reached.
    return renderers_ ? renderers_->create(bounds) : nullptr;
}

void X11Window::reuse_renderer(DrawContext& renderer, Rect bounds) {
    if (renderers_) renderers_->reuse(renderer, bounds);
}

void X11Window::schedule_anim_tick(double seconds) {
    // A one-shot timer whose callback holds `this`, so it must not fire after the window is gone.
    loop_.timers().add_once(loop_.now(), seconds_to_ticks(seconds), [this] {
        if (view_) view_->anim_tick();
    });
}

std::uint64_t X11Window::modifier_flags(unsigned state) const {
    // Control is the shortcut key on Linux, so it plays the part of command;
    // Super takes control's place and Alt option's.
    std::uint64_t flags = 0;
    if (state & ShiftMask) flags |= kShiftFlag;
    if (state & ControlMask) flags |= kCommandFlag;
    if (state & super_mask_) flags |= kControlFlag;
    if (state & alt_mask_) flags |= kOptionFlag;
    return flags;
}

std::uint16_t X11Window::mac_key_code(unsigned keycode) const {
    // Every check fails safe with kNoMacKeyCode, including keycodes outside the range that XKB
    // names.
    if (!xkb_ || !xkb_->names || !xkb_->names->keys) return kNoMacKeyCode;
    if (keycode < xkb_->min_key_code || keycode > xkb_->max_key_code) return kNoMacKeyCode;
    const char* name = xkb_->names->keys[keycode].name;
    // A key name that fills all XkbKeyNameLength bytes has no NUL, hence strnlen.
    return mac_key_code_for_xkb_name(std::string_view(name, strnlen(name, XkbKeyNameLength)));
}

std::string X11Window::typed_characters(XKeyEvent& e, unsigned long* keysym) {
    KeySym sym = NoSymbol;
    char ascii[32];
    XKeyEvent copy = e;
    // The first lookup gives the keysym and Latin-1 bytes; it is used for the text only when there
    // is no input context.
    int n = XLookupString(&copy, ascii, sizeof ascii, &sym, nullptr);
    *keysym = sym;
    if (ic_) {
        char buf[64];
        Status status = 0;
        KeySym ignored;
        int len = Xutf8LookupString(ic_, &e, buf, sizeof buf, &ignored, &status);
        // On overflow, len reports the size needed, and the lookup is repeated into a buffer of
        // exactly that size.
        if (status == XBufferOverflow) {
            std::string big(static_cast<size_t>(len), '\0');
            len = Xutf8LookupString(ic_, &e, big.data(), len, &ignored, &status);
            if (status == XLookupChars || status == XLookupBoth)
                return big.substr(0, static_cast<size_t>(len));
            return {};
        }
        // XLookupKeySym or XLookupNone means the key typed no text.
        if (status == XLookupChars || status == XLookupBoth)
            return std::string(buf, static_cast<size_t>(len));
        return {};
    }
    std::string plain(ascii, static_cast<size_t>(std::max(n, 0)));
    // Non-ASCII bytes from XLookupString are Latin-1, not UTF-8, so keysym_text supplies the text
    // instead.
    if (is_ascii(plain)) return plain;
    return keysym_text(sym);
}

void X11Window::dispatch() {
    // The queue is drained until it is empty or the loop has been stopped; after a stop, the
    // remaining events stay queued.
    while (!loop_.stopped() && XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        // The input method consumes some events, such as keys that form a compose sequence, and
        // those never reach handle.
        if (XFilterEvent(&e, None)) continue;
        handle(e);
    }
}

void X11Window::handle(XEvent& e) {
    // MappingNotify concerns the whole display and names no window; every other event for a
    // different window is ignored.
    if (e.xany.window != window_ && e.type != MappingNotify) return;
    switch (e.type) {
        case Expose:
            // An Expose only copies the retained frame again; before the first successful paint,
            // copy_to_window has nothing to copy.
            copy_to_window(e.xexpose.x, e.xexpose.y, e.xexpose.width, e.xexpose.height);
            break;
        case ConfigureNotify:
            // ConfigureNotify also arrives for plain moves; only a size change triggers a repaint,
            // and display_pass then makes an image of the new size.
            if (e.xconfigure.width != width_ || e.xconfigure.height != height_) {
                width_ = e.xconfigure.width;
                height_ = e.xconfigure.height;
                needs_display_ = true;
            }
            break;
        case MapNotify:
            if (!mapped_once_) {
                mapped_once_ = true;
                // Keys must work from the first moment, also without a window
                // manager to hand out the focus.
                XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
            }
            break;
        case FocusIn:
            // Focus events with detail NotifyPointer concern the window under the pointer, not
            // this window's own focus.
            if (e.xfocus.detail != NotifyPointer) {
                focused_ = true;
                if (ic_) XSetICFocus(ic_);
            }
            break;
        case FocusOut:
            // A FocusOut caused by a grab, such as the window manager grabbing the keyboard,
            // leaves the window counted as focused.
            if (e.xfocus.detail != NotifyPointer && e.xfocus.mode != NotifyGrab) {
                focused_ = false;
                if (ic_) XUnsetICFocus(ic_);
            }
            break;
        case KeyPress:
            handle_key(e.xkey);
            break;
        case KeyRelease:
            handle_key_release(e.xkey);
            break;
        case ButtonPress:
            handle_button_press(e.xbutton);
            break;
        case ButtonRelease:
            if (e.xbutton.button != Button1) break;
            // moving_ is checked first: clearing it ends the nested loop in own_move_loop, and
            // such a release never reaches the view.
            if (moving_) {
                moving_ = false;
            } else if (left_down_) {
                left_down_ = false;
                if (view_) view_->mouse_up(to_points(e.xbutton.x, e.xbutton.y));
            }
            break;
        case MotionNotify:
            handle_motion(e.xmotion);
            break;
        case ClientMessage:
            if (e.xclient.message_type == wm_protocols_ &&
                static_cast<Atom>(e.xclient.data.l[0]) == wm_delete_window_) {
                // For WM_PROTOCOLS, data.l[0] names the protocol being sent.
                loop_.stop();
            }
            break;
        case DestroyNotify:
            loop_.stop();
            break;
        case MappingNotify:
            if (e.xmapping.request == MappingModifier || e.xmapping.request == MappingKeyboard) {
                // This updates Xlib's cached keysyms, and the modifier masks and XKB key names are
                // then read again.
                XRefreshKeyboardMapping(&e.xmapping);
                find_modifier_bits();
                if (xkb_) XkbGetNames(display_, XkbKeyNamesMask, xkb_);
            }
            break;
        default:
            break;
    }
}

void X11Window::handle_key(XKeyEvent& e) {
    unsigned long keysym = NoSymbol;
    std::string chars = typed_characters(e, &keysym);
    // Modifier keys alone are no key presses for the view.
    if (IsModifierKey(keysym)) return;
    std::uint64_t flags = modifier_flags(e.state);
    Modifiers modifiers = modifiers_from_flags(flags);

    if (menu_) {
        // Key equivalents are compared with what the key types under shift
        // alone (and the keyboard group), as if no other modifier were held.
        XKeyEvent plain = e;
        // Bits 13 and 14 of the core state carry the XKB group. Example: Ctrl+Shift+S keeps only
        // Shift, so the lookup types "S".
        plain.state &= ShiftMask | (0x3u << 13);
        char buf[16];
        KeySym ignored;
        int n = XLookupString(&plain, buf, sizeof buf, &ignored, nullptr);
        std::string_view typed(buf, static_cast<size_t>(std::max(n, 0)));
        if (menu_->perform_key_equivalent(typed, modifiers)) return;
    }
    // Function keys send the characters that function_key_characters gives instead of whatever
    // text they typed.
    if (auto function_chars = function_key_characters(keysym)) chars = *function_chars;
    if (view_) view_->key_down(KeyInput{mac_key_code(e.keycode), flags, std::move(chars)});
}

void X11Window::handle_key_release(XKeyEvent& e) {
    if (!view_) return;
    // A release types no text, so the keysym comes straight from the keycode, only to drop
    // modifier keys.
    KeySym keysym = XkbKeycodeToKeysym(display_, static_cast<::KeyCode>(e.keycode), 0, 0);
    if (IsModifierKey(keysym)) return;
    view_->key_up(KeyInput{mac_key_code(e.keycode), modifier_flags(e.state), {}});
}

void X11Window::handle_button_press(const XButtonEvent& e) {
    if (!view_) return;
    Point p = to_points(e.x, e.y);
    switch (e.button) {
        // The root position is kept as the starting point for a window drag that the view may
        // start from this press.
        case Button1:
            press_root_x_ = e.x_root;
            press_root_y_ = e.y_root;
            left_down_ = true;
            view_->mouse_down(p);
            break;
        case Button3:
            view_->right_mouse_down(p);
            break;
        // Buttons 4 to 7 are wheel clicks; each press is one notch, and the middle button (2) is
        // ignored.
        case Button4:
            view_->scroll_wheel(0.0f, kWheelNotchPoints, p);
            break;
        case Button5:
            view_->scroll_wheel(0.0f, -kWheelNotchPoints, p);
            break;
        case 6:  // wheel left
            view_->scroll_wheel(kWheelNotchPoints, 0.0f, p);
            break;
        case 7:  // wheel right
            view_->scroll_wheel(-kWheelNotchPoints, 0.0f, p);
            break;
        default:
            break;
    }
}

void X11Window::handle_motion(XMotionEvent e) {
    // Only the latest position matters: skip to the last of the moves queued
    // right behind this one. Moves behind a press or release stay put, or
    // a drag would be taken for a plain move.
    XEvent next;
    while (XEventsQueued(display_, QueuedAlready) > 0) {
        XPeekEvent(display_, &next);
        // Coalescing stops at the first queued event that is not a motion on this window, so
        // presses and releases keep their order relative to moves.
        if (next.type != MotionNotify || next.xmotion.window != window_) break;
        XNextEvent(display_, &next);
        e = next.xmotion;
    }
    if (moving_) {
        // The window follows the pointer's offset: a start at (100, 200), a press at root (150,
        // 210) and the pointer now at (170, 230) move the window to (120, 220).
        XMoveWindow(display_, window_, move_start_win_x_ + (e.x_root - move_start_root_x_),
                    move_start_win_y_ + (e.y_root - move_start_root_y_));
        return;
    }
    if (!view_) return;
    Point p = to_points(e.x, e.y);
    // A drag needs both the press seen by the view (left_down_) and the button still held.
    if (left_down_ && (e.state & Button1Mask)) {
        view_->mouse_dragged(p);
    } else if (e.state & (Button1Mask | Button2Mask | Button3Mask)) {
        // A drag with another button is no pointer move: the view handles
        // only left drags, and plain moves only with every button up.
        return;
    } else if (focused_) {
        // Plain moves reach the view only while the window has the focus.
        view_->mouse_moved(p);
    }
}

bool X11Window::window_manager_supports(const char* atom_name) {
    Atom supported = XInternAtom(display_, "_NET_SUPPORTED", False);
    Atom wanted = XInternAtom(display_, atom_name, False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    // The length is counted in 32-bit items, so up to 4096 atoms are read; a missing property or
    // the wrong format yields false.
    if (XGetWindowProperty(display_, RootWindow(display_, screen_), supported, 0, 4096, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        found = std::find(atoms, atoms + count, wanted) != atoms + count;
    }
    if (data) XFree(data);
    return found;
}

void X11Window::perform_window_drag() {
    // The press now belongs to the move, not to the view.
    left_down_ = false;
    if (window_manager_supports("_NET_WM_MOVERESIZE")) {
        // The window manager can only grab the pointer once our implicit
        // grab from the press is gone.
        XUngrabPointer(display_, CurrentTime);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = window_;
        ev.xclient.message_type = XInternAtom(display_, "_NET_WM_MOVERESIZE", False);
        ev.xclient.format = 32;
        // Per _NET_WM_MOVERESIZE: root coordinates of the press, the direction, the button, and
        // the source.
        ev.xclient.data.l[0] = press_root_x_;
        ev.xclient.data.l[1] = press_root_y_;
        ev.xclient.data.l[2] = kNetWmMoveResizeMove;
        ev.xclient.data.l[3] = Button1;
        ev.xclient.data.l[4] = kNetWmSourceApplication;
        // Root-window messages to the window manager must be sent to the root with these
        // substructure masks.
        XSendEvent(display_, RootWindow(display_, screen_), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XFlush(display_);
        return;
    }
    // Without window manager support, the window moves itself from the same press position.
    own_move_loop(press_root_x_, press_root_y_);
}

void X11Window::own_move_loop(int root_x, int root_y) {
    ::Window child;
    // The window's top-left corner in root coordinates, the base to which handle_motion adds the
    // pointer's offset.
    XTranslateCoordinates(display_, window_, RootWindow(display_, screen_), 0, 0,
                          &move_start_win_x_, &move_start_win_y_, &child);
    move_start_root_x_ = root_x;
    move_start_root_y_ = root_y;
    // The grab sends motion and the release here even when the pointer leaves the window; its
    // result is not checked.
    XGrabPointer(display_, window_, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                 GrabModeAsync, None, None, CurrentTime);
    moving_ = true;
    loop_.run_nested_until([this] { return !moving_; });
    // moving_ is cleared and the grab released however the nested loop ends.
    moving_ = false;
    XUngrabPointer(display_, CurrentTime);
}

void X11Window::copy_to_window(int x, int y, int width, int height) {
    cairo_surface_t* frame = back_buffer_.get();
    if (!frame) return;
    int bw = cairo_image_surface_get_width(frame);
    int bh = cairo_image_surface_get_height(frame);
    // The far edge is computed before x and y are clamped. Example: x -10, y 5, a 50 × 20 request
    // on a 30 × 30 frame gives x2 30, y2 25 and copies 30 × 20 at (0, 5).
    int x2 = std::min(x + width, bw), y2 = std::min(y + height, bh);
    x = std::max(x, 0);
    y = std::max(y, 0);
    if (x >= x2 || y >= y2) return;
    // The image only points at Cairo's pixels, using Cairo's stride; no pixels are copied here.
    XImage* img = XCreateImage(display_, visual_, 24, ZPixmap, 0,
                               reinterpret_cast<char*>(cairo_image_surface_get_data(frame)),
                               static_cast<unsigned>(bw), static_cast<unsigned>(bh), 32,
                               cairo_image_surface_get_stride(frame));
    if (!img) return;
    // Cairo's pixels are native-endian 32-bit words; Xlib swaps them when
    // the server wants the other order.
    img->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    XPutImage(display_, window_, gc_, img, x, y, x, y, static_cast<unsigned>(x2 - x),
              static_cast<unsigned>(y2 - y));
    // Clearing data keeps XDestroyImage from freeing Cairo's buffer.
    img->data = nullptr;  // the buffer stays Cairo's
    XDestroyImage(img);
}

void X11Window::display_pass() {
    // A paint at a new size goes into a new image; the old one stays the
    // retained frame until the new paint actually happened.
    CairoSurface fresh;
    cairo_surface_t* target = back_buffer_.get();
    // The retained image is drawn into directly when its size still matches; otherwise a new one
    // of the current size is made.
    if (!target || cairo_image_surface_get_width(target) != width_ ||
        cairo_image_surface_get_height(target) != height_) {
        fresh.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_));
        target = fresh.get();
    }
    cairo_t* cr = cairo_create(target);
    // The view draws in points.
    cairo_scale(cr, scale_, scale_);
    bool drew;
    {
        // The scope makes cr the current graphics context for renderers during draw_rect and ends
        // before cr is destroyed.
        GraphicsContextScope scope(cr);
        drew = view_->draw_rect();
    }
    cairo_destroy(cr);
    // When the view draws nothing, a new image is discarded and the old frame stays.
    if (!drew) return;
    // Cairo requires a flush before its pixel data is read directly.
    cairo_surface_flush(target);
    if (fresh) back_buffer_ = std::move(fresh);
    copy_to_window(0, 0, width_, height_);
}

bool X11Window::before_wait() {
    // Without a factory nothing is ever painted here, so requests are dropped.
    if (!renderers_) needs_display_ = false;
    if (needs_display_ && view_) {
        // The flag is cleared before painting, so a set_needs_display during the paint sets it
        // again and shows up in the return value.
        needs_display_ = false;
        display_pass();
    }
    // Sends the frame's requests before the loop goes to sleep.
    XFlush(display_);
    // A repaint asked for during the paint gets a pass of its own.
    return needs_display_ && view_;
}

}  // namespace quenta
