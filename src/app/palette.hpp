// The explorer's colours, fonts, fixed measures (in view points) and the
// icon its phones are drawn with.
#pragma once

#include "types/color.hpp"
#include "types/font.hpp"

namespace korvel::palette {

using quenta::Color;
using quenta::Font;
using quenta::FontFamily;

inline constexpr Color kBackground{0.117f, 0.117f, 0.117f, 1.0f};
inline constexpr Color kBar{0.145f, 0.145f, 0.149f, 1.0f};
inline constexpr Color kDivider{0.22f, 0.22f, 0.22f, 1.0f};
inline constexpr Color kButton{0.23f, 0.23f, 0.24f, 1.0f};
inline constexpr Color kText{0.88f, 0.88f, 0.88f, 1.0f};
inline constexpr Color kDim{0.6f, 0.63f, 0.65f, 1.0f};
inline constexpr Color kSelection{0.03f, 0.29f, 0.44f, 1.0f};
inline constexpr Color kZebra{0.16f, 0.16f, 0.165f, 1.0f};
inline constexpr Color kOverlay{0.0f, 0.0f, 0.0f, 0.55f};
inline constexpr Color kHint{0.14f, 0.52f, 0.92f, 1.0f};

// Before a phone's name, in the toolbar and the device picker: its icon
// (U+1F4F1) and a blank.
inline constexpr const char* kPhoneIcon = "\U0001F4F1 ";

inline Font system(float size) {
    return Font(FontFamily::System, size);
}
inline Font monospace(float size) {
    return Font(FontFamily::Monospace, size);
}

inline constexpr float kToolbarHeight = 48.0f;
inline constexpr float kPathBarHeight = 30.0f;
inline constexpr float kListTop = kToolbarHeight + kPathBarHeight;
inline constexpr float kStatusHeight = 24.0f;
inline constexpr float kRowHeight = 30.0f;
inline constexpr float kTextInset = 14.0f;

}  // namespace korvel::palette
