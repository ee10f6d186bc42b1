// Texts the GL renderer has already turned into textures, and the turning:
// a text is laid out with Pango, drawn white into a Cairo image and kept as
// straight-alpha RGBA, so one texture serves every colour through the tint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/font.hpp"

namespace quenta {

// Colour and scale are not part of the key: the same text in another colour
// reuses the texture.
struct TextCacheKey {
    std::string text;
    std::string family;  // FontFamily::debug_text()
    std::uint32_t size_bits = 0;
    bool bold = false;
    bool italic = false;

    bool operator==(const TextCacheKey&) const = default;
};

struct TextCacheKeyHash {
    std::size_t operator()(const TextCacheKey& key) const;
};

TextCacheKey text_cache_key(std::string_view text, const Font& font);

struct CachedText {
    std::uint32_t texture = 0;
    std::uint32_t width = 0;  // pixels of the rasterised bitmap
    std::uint32_t height = 0;
    float scale = 1.0f;  // pixels per point it was rasterised at
};

// Grows until it holds more than kTextCacheLimit entries; the next insert
// then starts from empty. Dropped entries' textures stay uploaded.
inline constexpr std::size_t kTextCacheLimit = 2048;

class TextCache {
  public:
    std::optional<CachedText> find(const TextCacheKey& key) const;
    void insert(TextCacheKey key, CachedText text);
    std::size_t size() const { return entries_.size(); }

  private:
    std::unordered_map<TextCacheKey, CachedText, TextCacheKeyHash> entries_;
};

// The largest bitmap a text may become; larger texts are not drawn.
inline constexpr std::uint32_t kMaxTextBitmapWidth = 4096;
inline constexpr std::uint32_t kMaxTextBitmapHeight = 512;

struct TextBitmap {
    std::vector<std::uint8_t> rgba;  // rows from the top, straight alpha
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The text in white at `scale` pixels per point, with one pixel of margin on
// every side; none when it would exceed the limits above or cannot be drawn.
std::optional<TextBitmap> rasterize_text(std::string_view text, const Font& font, float scale);

}  // namespace quenta
