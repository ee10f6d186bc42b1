/*
 * Pure rules that turn a window description into style bits, size limits and the content origin.
 */
#include "window/window.hpp"

namespace quenta {

std::uint64_t style_mask(const WindowFields& w) {
    std::uint64_t mask = kStyleBorderless;
    if (w.decorations) {
        // Decorations replace the borderless mask entirely.
        mask = kStyleTitled | kStyleClosable | kStyleMiniaturizable | kStyleFullSizeContentView;
    }
    if (w.resizable) mask |= kStyleResizable;
    return mask;
}

SizeLimits size_limits(const WindowFields& w) {
    if (w.min_size && w.max_size) {
        // A minimum and maximum of 400 × 300 both apply, which fixes the size.
        if (*w.min_size == *w.max_size) return SizeLimits{w.min_size, w.max_size};
        return {};
    }
    return SizeLimits{w.min_size, w.max_size};
}

Point content_origin(const WindowFields& w) {
    return w.position.value_or(Point{100.0f, 100.0f});
}

}  // namespace quenta
