// Fonts and text measurement through Pango: the toolkit's Font becomes a
// Pango font description with an absolute pixel size (one view point is one
// pixel at scale 1).
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "types/font.hpp"
#include "types/geometry.hpp"

namespace quenta {

struct FontDescriptionFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using FontDescription = std::unique_ptr<PangoFontDescription, FontDescriptionFree>;

// The fontconfig families behind the toolkit's family kinds.
inline constexpr const char* kSystemFamily = "sans-serif";
inline constexpr const char* kMonospaceFamily = "monospace";

// The family part of a font-cache key. System, Serif and SansSerif all draw
// in the system face, so they share one key.
struct FontKey {
    enum Kind : uint8_t { System, Monospace, Custom };
    Kind kind = System;
    std::string name;  // Custom only

    static FontKey from(const FontFamily& family);
    auto operator<=>(const FontKey&) const = default;
};

struct FullFontKey {
    FontKey family;
    uint32_t size_bits = 0;  // the float's bit pattern: 12.0 and 12.000001 differ
    bool bold = false;
    bool italic = false;

    static FullFontKey from(const Font& font);
    auto operator<=>(const FullFontKey&) const = default;
};

// The description for font, or null when no font can be made: a size that is
// not a positive finite pixel size Pango can hold. A Custom family is used only
// when fontconfig really has that family; any other name gives the system face.
FontDescription ns_font_for(const Font& font);

// fontconfig's own spelling of family when its best match for the name really
// is that family (compared as fontconfig compares family names: case and
// blanks ignored); nothing when fontconfig would fall back to another face,
// which it does for every unknown name.
std::optional<std::string> installed_font_family(std::string_view family);

// text as valid UTF-8 for Pango: each invalid byte, and NUL, becomes U+FFFD.
std::string valid_utf8(std::string_view text);

// The size a text of this many characters is taken to cover when no real
// measurement is possible: 0.55 × size per character by 1.2 × size.
Size estimated_text_size(std::string_view text, float font_size);

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using TextContext = std::unique_ptr<PangoContext, GObjectUnref>;

// A Pango context for measuring without a surface, set up as drawing sets up
// the layouts it makes on a surface.
TextContext new_text_context();

// Measures text laid out with font in a context of its own, as draw_text lays
// it out. Falls back to the estimate only when no font exists or the width is
// not finite or negative; an empty text measures 0 wide with the font's line
// height.
Size ct_measure_text(std::string_view text, const Font& font);

// The text's line box (logical extents) in context; width < 0 when the text
// cannot be measured. Used by ct_measure_text and the renderer.
Size layout_text_size(PangoContext* context, std::string_view text,
                      const PangoFontDescription* font);

// Draws text (any bytes; invalid UTF-8 shows as U+FFFD) with its line box's
// top-left corner at (x, y) in cr's current source. Texts too long for Pango
// are not drawn.
void show_text(cairo_t* cr, double x, double y, std::string_view text,
               const PangoFontDescription* font);

// The font options every layout uses, so that measuring (without a surface)
// and drawing (into a surface) agree on glyph advances.
const cairo_font_options_t* text_font_options();

}  // namespace quenta
