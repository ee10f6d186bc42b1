/*
 * Turns toolkit Font values into Pango font descriptions, resolving Custom family names through
 * fontconfig, and measures and draws text with Pango on Cairo. FullFontKey holds exactly what
 * ns_font_for reads (family key, size bits, bold, italic), so equal keys always yield equal
 * descriptions and CgRenderer can cache by key. Measuring contexts and drawing layouts share one
 * set of font options, which keeps a measured width equal to the drawn one. When no font can be
 * made, or measuring fails, callers fall back to estimated_text_size.
 */
#include "platform/cairo/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <climits>
#include <cmath>
#include <cstring>

namespace quenta {

namespace {

// Pango holds an absolute size as an int in 1/PANGO_SCALE pixel units.
constexpr double kMaxFontPixels = double(INT_MAX) / PANGO_SCALE;

// Family names compare as fontconfig compares them: ASCII case and blanks
// do not count ("dejavuserif" names "DejaVu Serif").
bool same_family(std::string_view a, std::string_view b) {
    // Skips blanks and yields the next ASCII-lowercased byte, or -1 at the end; "DejaVu Serif" and
    // "dejavuserif" reach -1 together and so match.
    auto next = [](std::string_view s, size_t& i) -> int {
        while (i < s.size() && s[i] == ' ') ++i;
        if (i == s.size()) return -1;
        return g_ascii_tolower(s[i++]);
    };
    size_t i = 0, j = 0;
    for (;;) {
        const int ca = next(a, i);
        const int cb = next(b, j);
        if (ca != cb) return false;
        // Both ended at once; one ending early is caught by the inequality above.
        if (ca < 0) return true;
    }
}

}  // namespace

FontKey FontKey::from(const FontFamily& family) {
    switch (family.kind) {
        case FontFamily::Monospace:
            return FontKey{Monospace, {}};
        case FontFamily::Custom:
            return FontKey{Custom, family.name};
        case FontFamily::System:
        case FontFamily::Serif:
        case FontFamily::SansSerif:
            break;
    }
    // Reached by System, Serif, SansSerif and any value outside the enum, all of which ns_font_for
    // draws in the system family.
    return FontKey{System, {}};
}

// The raw bits make the key compare exactly; 0.0f and -0.0f get different keys. Weight and style
// reduce to flags, so Medium shares Regular's key and Oblique shares Normal's.
FullFontKey FullFontKey::from(const Font& font) {
    uint32_t bits = 0;
    static_assert(sizeof bits == sizeof font.size);
    std::memcpy(&bits, &font.size, sizeof bits);
    return FullFontKey{FontKey::from(font.family), bits, font.is_bold(), font.is_italic()};
}

std::optional<std::string> installed_font_family(std::string_view family) {
    // A name that is empty or holds a NUL cannot be passed as a C string.
    if (family.empty() || family.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string name(family);
    const auto* wanted = reinterpret_cast<const FcChar8*>(name.c_str());
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return std::nullopt;
    FcPatternAddString(pattern, FC_FAMILY, wanted);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // The best match may belong to another family, so its family names are checked against the
    // request below.
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) return std::nullopt;
    // A face may carry several family names (a condensed face also names its
    // parent family); any of them counts.
    std::optional<std::string> found;
    FcChar8* got = nullptr;
    // Stops at the first name that matches and keeps the installed spelling, not the requested
    // one.
    for (int i = 0; !found && FcPatternGetString(match, FC_FAMILY, i, &got) == FcResultMatch; ++i) {
        if (same_family(reinterpret_cast<const char*>(got), name)) {
            found = reinterpret_cast<const char*>(got);
        }
    }
    // found holds a copy, because got points into match.
    FcPatternDestroy(match);
    return found;
}

FontDescription ns_font_for(const Font& font) {
    // These sizes give no font; CgRenderer caches that null. The limit is INT_MAX / PANGO_SCALE
    // pixels.
    if (!std::isfinite(font.size) || font.size <= 0.0f || font.size > kMaxFontPixels) {
        return nullptr;
    }
    FontDescription d(pango_font_description_new());
    std::string family = kSystemFamily;
    if (font.family.kind == FontFamily::Monospace) {
        family = kMonospaceFamily;
    } else if (font.family.kind == FontFamily::Custom) {
        // A Custom family that is not installed falls back to the system family.
        if (auto installed = installed_font_family(font.family.name)) family = *installed;
    }
    pango_font_description_set_family(d.get(), family.c_str());
    // Pango units: 12 points becomes 12 * PANGO_SCALE.
    pango_font_description_set_absolute_size(d.get(), double(font.size) * PANGO_SCALE);
    pango_font_description_set_weight(d.get(),
                                      font.is_bold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(d.get(),
                                     font.is_italic() ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return d;
}

std::string valid_utf8(std::string_view text) {
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::string(text);
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

Size estimated_text_size(std::string_view text, float font_size) {
    size_t chars = 0;
    // Counts each byte that is not a continuation byte (10xxxxxx), so one per code point: "héllo"
    // is 6 bytes and 5 characters, giving 33 by 14.4 at size 12.
    for (unsigned char b : valid_utf8(text)) chars += (b & 0xc0) != 0x80;
    return Size{static_cast<float>(chars) * font_size * 0.55f, font_size * 1.2f};
}

const cairo_font_options_t* text_font_options() {
    // Made once and shared read-only for the whole run. Whole-pixel advances
    // keep a measured width equal to what lands on the surface; grey
    // antialiasing keeps colour fringes out of images that are copied around.
    static const cairo_font_options_t* options = [] {
        cairo_font_options_t* o = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_ON);
        cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
        return o;
    }();
    return options;
}

TextContext new_text_context() {
    TextContext context(pango_font_map_create_context(pango_cairo_font_map_get_default()));
    pango_cairo_context_set_font_options(context.get(), text_font_options());
    return context;
}

Size layout_text_size(PangoContext* context, std::string_view text,
                      const PangoFontDescription* font) {
    const std::string valid = valid_utf8(text);
    // Pango takes an int length; width -1 signals failure to both measuring callers.
    if (valid.size() > size_t{INT_MAX}) return Size{-1.0f, 0.0f};
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, valid.data(), static_cast<int>(valid.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    // Logical extents are in Pango units; dividing by PANGO_SCALE gives points.
    return Size{static_cast<float>(double(logical.width) / PANGO_SCALE),
                static_cast<float>(double(logical.height) / PANGO_SCALE)};
}

void show_text(cairo_t* cr, double x, double y, std::string_view text,
               const PangoFontDescription* font) {
    const std::string valid = valid_utf8(text);
    if (valid.size() > size_t{INT_MAX}) return;
    PangoLayout* layout = pango_cairo_create_layout(cr);
    // Same options as the measuring context; the layout must be told its context changed so it
    // re-lays out with them.
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), text_font_options());
    pango_layout_context_changed(layout);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, valid.data(), static_cast<int>(valid.size()));
    // The layout's top-left corner is placed at (x, y).
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

// Builds a font and context on every call, with no cache; unlike CgRenderer::measure_text, a width
// of 0 (empty text) is returned as measured.
Size ct_measure_text(std::string_view text, const Font& font) {
    const FontDescription f = ns_font_for(font);
    if (!f) return estimated_text_size(text, font.size);
    const Size size = layout_text_size(new_text_context().get(), text, f.get());
    if (!std::isfinite(size.width) || size.width < 0.0f) {
        return estimated_text_size(text, font.size);
    }
    return size;
}

}  // namespace quenta
