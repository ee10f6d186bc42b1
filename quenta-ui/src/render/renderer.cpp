/*
 * Supplies the DrawContext operations that are not pure virtual, each built only from the
 * renderer's own primitives: the shadow from stacked fill_rounded_rect calls, the gradient from
 * fill_circle calls, and the water from one fill_rect. It also holds free helpers for text
 * centring, RGBA byte counts and the out-of-bounds warning line.
 */
#include "render/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quenta {

namespace {

constexpr int kShadowLayers = 5;
constexpr int kGradientDiscs = 12;

}  // namespace

void DrawContext::fill_rounded_rect_shadow(Rect rect, float radius, float elevation) {
    // Written as a negated comparison so that a NaN elevation draws nothing, just as zero or a
    // negative one does.
    if (!(elevation > 0.0f)) return;
    const float offset = 0.6f * elevation;
    const float spread = 1.5f * elevation;
    // Overall darkness shrinks with elevation until it reaches the floor of 0.16 at elevation
    // 17.5. At elevation 1, base is 0.292, so each layer's alpha is about 1 − 0.708^0.2 ≈ 0.067.
    const float base = std::max(0.3f - 0.008f * elevation, 0.16f);
    // Five layers of this opacity stacked over one another give base.
    const float alpha = 1.0f - std::pow(1.0f - base, 1.0f / kShadowLayers);
    const Color shadow(0.0f, 0.0f, 0.0f, alpha);
    for (int k = 1; k <= kShadowLayers; ++k) {
        // Layer k grows by k/5 of the spread on every side, and its corner radius grows by the
        // same amount. All layers share the downward offset.
        const float s = spread * (static_cast<float>(k) / kShadowLayers);
        fill_rounded_rect(Rect(rect.x() - s, rect.y() - s + offset, rect.width() + 2.0f * s,
                               rect.height() + 2.0f * s),
                          shadow, radius + s);
    }
}

void DrawContext::fill_radial_gradient(Point center, float radius, Color inner, Color outer) {
    // Largest first, so each smaller disc lands on top; translucent colours
    // therefore pile up towards the centre.
    for (int i = kGradientDiscs - 1; i >= 0; --i) {
        // t runs from 1 for the outermost disc down to 1/12 for the innermost, so the central
        // disc's colour is still 1/12 of the way towards outer.
        const float t = static_cast<float>(i + 1) / kGradientDiscs;
        const Color c(inner.r + (outer.r - inner.r) * t, inner.g + (outer.g - inner.g) * t,
                      inner.b + (outer.b - inner.b) * t, inner.a + (outer.a - inner.a) * t);
        fill_circle(center, radius * t, c);
    }
}

void DrawContext::draw_water(Rect rect, float time, std::span<const Ripple> ripples) {
    (void)time, (void)ripples;
    fill_rect(rect, kWaterColor);
}

Point centered_text_position(Rect rect, Size measured, float font_size) {
    // For example, a rect centred at (100, 50) with text 60 wide and font size 20 gives (70, 40).
    return Point{rect.mid_x() - measured.width / 2, rect.mid_y() - font_size / 2};
}

std::optional<uint64_t> rgba_byte_count(uint32_t width, uint32_t height) {
    uint64_t n = 0;
    // Both products are checked, so a zero side or an overflow of width × height × 4 yields none.
    // For example, 4096 × 4096 gives 67108864 bytes.
    if (width == 0 || height == 0 ||
        __builtin_mul_overflow(uint64_t{width}, uint64_t{height}, &n) ||
        __builtin_mul_overflow(n, uint64_t{4}, &n)) {
        return std::nullopt;
    }
    return n;
}

std::optional<std::string> out_of_bounds_line(Rect rect, Rect b, std::string_view what) {
    // Strict comparisons: a rect that only touches an edge can still be seen.
    const bool out = rect.x() + rect.width() < b.x() || rect.x() > b.x() + b.width() ||
                     rect.y() + rect.height() < b.y() || rect.y() > b.y() + b.height();
    if (!out) return std::nullopt;
    char numbers[512];
    std::snprintf(
        numbers, sizeof numbers,
        " is out of bounds: rect=(%.0f,%.0f,%.0f\u00d7%.0f) bounds=(%.0f,%.0f,%.0f\u00d7%.0f)\n",
        double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height()),
        double(b.x()), double(b.y()), double(b.width()), double(b.height()));
    std::string line = "[DrawContext] ";
    line.append(what);
    line.append(numbers);
    return line;
}

void DrawContext::warn_if_out_of_bounds(Rect rect, std::string_view what) {
    if (auto line = out_of_bounds_line(rect, bounds(), what)) {
        std::fwrite(line->data(), 1, line->size(), stderr);
    }
}

}  // namespace quenta
