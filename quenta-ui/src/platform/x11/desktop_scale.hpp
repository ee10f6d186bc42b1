// The desktop's scale on X11: how many device pixels a window draws per
// point. It is read once, when the window is made; a desktop setting changed
// while the program runs counts from its next start.
//
// Where it comes from, the first one set winning:
//   1. GDK_SCALE in the environment, read as GTK reads it: its whole part
//      ("2" and "2.7" are 2; "0.5" is 1). Someone who sets it for a program
//      means it.
//   2. QT_SCALE_FACTOR in the environment: a positive number.
//   3. The Xft.dpi resource (in the root window's RESOURCE_MANAGER, which
//      GNOME, KDE and xrdb set): dpi / 96, so 96 is 1 and 192 is 2.
//   4. Otherwise 1.
// Empty texts and texts that are no positive number count as unset, so the
// next source is asked.
//
// The scale is a whole number: fractions round to the nearest one, halves
// upwards (1.25 is 1, 1.5 is 2), the way Qt rounds a screen's factor by
// default. As with GTK's window scale, every point is then a whole square of
// pixels, and one-point lines and row edges stay sharp. Below 1 it is 1;
// above kMaxBackingScale it is kMaxBackingScale.
#pragma once

#include <optional>
#include <string>

// Xlib's header defines macros (None, Bool, Status) that clash with other
// code, so only its display type is named here.
typedef struct _XDisplay Display;

namespace quenta {

// A bound for settings that make no sense: a 1000 × 700-point window is
// then 4000 × 2800 pixels, already more than the largest usual screens.
inline constexpr int kMaxBackingScale = 4;

// The raw texts the scale is chosen from; none where unset.
struct ScaleSettings {
    std::optional<std::string> gdk_scale;        // GDK_SCALE
    std::optional<std::string> qt_scale_factor;  // QT_SCALE_FACTOR
    std::optional<std::string> xft_dpi;          // the Xft.dpi resource
};

// The settings of this process's environment and of the display's
// resources as they were when the display was opened.
ScaleSettings desktop_scale_settings(Display* display);

// Device pixels per point for those settings, by the rules above.
int backing_scale_for(const ScaleSettings& settings);

}  // namespace quenta
