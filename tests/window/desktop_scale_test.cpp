// Choosing the backing scale from the desktop's settings: which source wins
// and how each is rounded.
#include "platform/x11/desktop_scale.hpp"

#include <gtest/gtest.h>

namespace quenta {
namespace {

// GDK_SCALE is tried first, then QT_SCALE_FACTOR, then Xft.dpi. A value that is empty, has
// trailing text or fails to parse counts as unset, and the next source is tried; if none is set,
// the scale is 1.
TEST(DesktopScaleTest, FirstSetSourceWinsAndRoundsToAWholeScale) {
    struct Case {
        const char* name;
        // The fields are, in order, GDK_SCALE, QT_SCALE_FACTOR and Xft.dpi, each as optional text.
        ScaleSettings settings;
        int scale;
    };
    // Xft.dpi is divided by 96 and rounded with halves going up, so 144 gives 1.5 and then 2,
    // while 120 gives 1.25 and then 1. QT_SCALE_FACTOR rounds the same way. GDK_SCALE keeps only
    // its whole part, but never goes below 1. Every result stops at kMaxBackingScale.
    const Case cases[] = {
        {"nothing set", {}, 1},
        {"Xft.dpi 96", {{}, {}, "96"}, 1},
        {"Xft.dpi 192", {{}, {}, "192"}, 2},
        {"Xft.dpi as xrdb leaves it, with white space", {{}, {}, " 192 \n"}, 2},
        {"Xft.dpi 120 is 1.25: down to 1", {{}, {}, "120"}, 1},
        {"Xft.dpi 144 is 1.5: halves go up", {{}, {}, "144"}, 2},
        {"Xft.dpi 288", {{}, {}, "288"}, 3},
        {"Xft.dpi below 96 is still 1", {{}, {}, "72"}, 1},
        {"QT_SCALE_FACTOR over Xft.dpi", {{}, "3", "192"}, 3},
        {"QT_SCALE_FACTOR rounds halves up", {{}, "1.5", {}}, 2},
        {"QT_SCALE_FACTOR rounds down below a half", {{}, "2.4", {}}, 2},
        {"GDK_SCALE over the others", {"1", "3", "192"}, 1},
        {"GDK_SCALE keeps its whole part only", {"2.7", {}, {}}, 2},
        {"GDK_SCALE without a whole part is 1", {"0.5", "3", {}}, 1},
        {"an empty GDK_SCALE is unset", {"", {}, "192"}, 2},
        {"a GDK_SCALE that is no number is unset", {"two", "3", {}}, 3},
        {"a zero QT_SCALE_FACTOR is unset", {{}, "0", "192"}, 2},
        {"a negative QT_SCALE_FACTOR is unset", {{}, "-2", "192"}, 2},
        {"an infinite QT_SCALE_FACTOR is unset", {{}, "inf", "192"}, 2},
        {"trailing text makes no number", {{}, "2x", "192"}, 2},
        {"a comma is no decimal point", {{}, "1,5", {}}, 1},
        {"a NaN Xft.dpi is unset", {{}, {}, "nan"}, 1},
        {"huge settings stop at the limit", {{}, {}, "9600"}, kMaxBackingScale},
        {"a huge GDK_SCALE too", {"1e300", {}, {}}, kMaxBackingScale},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backing_scale_for(c.settings), c.scale) << c.name;
    }
}

}  // namespace
}  // namespace quenta
