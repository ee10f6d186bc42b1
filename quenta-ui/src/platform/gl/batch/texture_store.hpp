// What the GL renderer keeps across frames, seen from the CPU side: uploaded
// textures and the text cache. The GL context implements it; every call
// takes the store's lock for its own length only, so no two calls nest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/gl/batch/text_cache.hpp"

namespace quenta {

struct TextureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class TextureStore {
  public:
    virtual ~TextureStore() = default;
    // rgba: 4 bytes a pixel, R G B A in straight alpha, rows from the top, no
    // padding; bytes beyond width × height × 4 are ignored. Answers the
    // texture's id (1, 2, … in upload order) or 0 when none was made.
    virtual std::uint32_t upload_texture(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height) = 0;
    // The pixel size of texture `id`; none for 0 and unknown ids.
    virtual std::optional<TextureSize> texture_size(std::uint32_t id) = 0;
    virtual std::optional<CachedText> find_text(const TextCacheKey& key) = 0;
    virtual void insert_text(TextCacheKey key, CachedText text) = 0;
};

}  // namespace quenta
