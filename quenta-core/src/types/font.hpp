// Font descriptions: a family, a point size, a slant and a weight. Renderers
// turn them into real fonts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quenta {

// System, Serif, SansSerif and Monospace name a kind of face; Custom names one
// face by its family name.
struct FontFamily {
    enum Kind : uint8_t { System = 0, Serif = 1, SansSerif = 2, Monospace = 3, Custom = 4 };

    Kind kind = System;
    std::string name;  // Custom only

    FontFamily(Kind k = System) : kind(k) {}  // NOLINT: FontFamily::Serif reads as a family
    static FontFamily custom(std::string family_name) {
        FontFamily f(Custom);
        f.name = std::move(family_name);
        return f;
    }

    // "System", "Serif", "SansSerif", "Monospace", or Custom("…") with the name
    // escaped as a string literal. Part of the glyph-cache key of GPU renderers.
    std::string debug_text() const;

    bool operator==(const FontFamily& o) const {
        return kind == o.kind && (kind != Custom || name == o.name);
    }
};

// Compared by value; only Normal and Italic have names.
enum class FontStyle : uint8_t { Normal = 0, Italic = 1, Oblique = 2 };

// Compared by value. Renderers draw bold exactly at Bold (6), regular otherwise.
enum class FontWeight : uint8_t {
    Thin = 0,
    ExtraLight = 1,
    Light = 2,
    Regular = 3,
    Medium = 4,
    SemiBold = 5,
    Bold = 6,
    ExtraBold = 7,
    Black = 8,
};

struct Font {
    FontFamily family;
    float size = 12.0f;  // points
    FontStyle style = FontStyle::Normal;
    FontWeight weight = FontWeight::Regular;

    Font(FontFamily f, float points) : family(std::move(f)), size(points) {}
    Font(FontFamily f, float points, FontStyle s, FontWeight w)
        : family(std::move(f)), size(points), style(s), weight(w) {}

    bool is_bold() const { return weight == FontWeight::Bold; }
    bool is_italic() const { return style == FontStyle::Italic; }

    bool operator==(const Font&) const = default;
};

}  // namespace quenta
