/*
 * Keys, stores and rasterises text bitmaps for the GL renderer. On a miss, rasterize_text measures
 * the text with ct_measure_text, draws it white through show_text onto a Cairo image with a
 * margin, and reads it back as straight RGBA. The caller uploads the result and files its texture
 * id here under text_cache_key.
 */
#include "platform/gl/batch/text_cache.hpp"

#include <cairo.h>

#include <bit>
#include <cmath>
#include <functional>

#include "platform/cairo/fonts.hpp"
#include "platform/cairo/graphics_context.hpp"
#include "platform/cairo/pixels.hpp"

namespace quenta {

std::size_t TextCacheKeyHash::operator()(const TextCacheKey& key) const {
    std::size_t h = std::hash<std::string>{}(key.text);
    // The field hashes are folded into the text's hash in turn, with bold and italic packed
    // together as one value from 0 to 3.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(key.family));
    mix(key.size_bits);
    mix(std::size_t{key.bold} << 1 | std::size_t{key.italic});
    return h;
}

TextCacheKey text_cache_key(std::string_view text, const Font& font) {
    // The size is keyed by its bit pattern, not its value.
    return TextCacheKey{std::string(text), font.family.debug_text(),
                        std::bit_cast<std::uint32_t>(font.size), font.is_bold(), font.is_italic()};
}

std::optional<CachedText> TextCache::find(const TextCacheKey& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void TextCache::insert(TextCacheKey key, CachedText text) {
    // Clearing comes before the insert, so the map peaks at kTextCacheLimit + 1 entries and then
    // restarts from one.
    if (entries_.size() > kTextCacheLimit) entries_.clear();
    // insert_or_assign replaces any entry for the same key.
    entries_.insert_or_assign(std::move(key), text);
}

std::optional<TextBitmap> rasterize_text(std::string_view text, const Font& font, float scale) {
    // The negated comparison makes a NaN scale return none as well.
    if (!(scale > 0.0f) || !std::isfinite(scale)) return std::nullopt;
    const Size m = ct_measure_text(text, font);
    // The size is the measure rounded up plus two pixels of margin. For example, 40.3 points at
    // scale 2 give ceil(80.6)+2 = 83 pixels.
    const double w = std::max(std::ceil(double(m.width) * scale) + 2.0, 1.0);
    const double h = std::max(std::ceil(double(m.height) * scale) + 2.0, 1.0);
    // Also false for NaN, which a measurement of an unusable size can give.
    if (!(w <= kMaxTextBitmapWidth && h <= kMaxTextBitmapHeight)) return std::nullopt;
    const auto width = static_cast<std::uint32_t>(w);
    const auto height = static_cast<std::uint32_t>(h);

    Font scaled = font;
    // The font is enlarged rather than the context scaled, so Pango lays the text out at the
    // device pixel size.
    scaled.size = font.size * scale;
    const FontDescription description = ns_font_for(scaled);
    if (!description) return std::nullopt;

    CairoSurface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height)));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    cairo_t* cr = cairo_create(image.get());
    cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 1.0);
    // The origin (1,1) leaves the one-pixel margin. The white source lets the tint set the final
    // colour.
    show_text(cr, 1.0, 1.0, text, description.get());
    cairo_destroy(cr);
    // The surface is flushed so that straight_rgba reads finished pixels.
    cairo_surface_flush(image.get());
    return TextBitmap{straight_rgba(image.get()), width, height};
}

}  // namespace quenta
