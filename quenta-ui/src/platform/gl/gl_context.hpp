// What the GL path keeps for the whole run: the two programs, the vertex
// buffer, every uploaded texture and the text cache. Made once, after an ES 3
// context was made current, and shared between the view and each frame's
// renderer; its lock is held for one call at a time, never across two.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/gl/batch/gl_renderer.hpp"
#include "platform/gl/batch/texture_store.hpp"
#include "platform/gl/gl_target.hpp"

namespace quenta {

class GlContext final : public TextureStore {
  public:
    // Compiles and links the programs in the current context; none when that
    // fails or no context is current.
    static std::shared_ptr<GlContext> create();
    // Frees the GL objects; the context they were made in must be current.
    ~GlContext() override;
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;

    // Answers 0 for a zero side, a byte count that overflows, fewer bytes
    // than the size needs, a side above GL_MAX_TEXTURE_SIZE, or a texture
    // GL fails to make. Sampled nearest, clamped to the edge.
    std::uint32_t upload_texture(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                 std::uint32_t height) override;
    std::optional<TextureSize> texture_size(std::uint32_t id) override;
    std::optional<CachedText> find_text(const TextCacheKey& key) override;
    void insert_text(TextCacheKey key, CachedText text) override;

    // Draws the frame into target in one pass: cleared to the frame's clear
    // colour, then every batch in order, blended source-over. Takes the frame
    // over. False when the target had nothing to draw into or could not show
    // the frame.
    bool present(GlRenderer&& frame, GlTarget& target);

  private:
    GlContext() = default;

    struct Texture {
        unsigned name = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };

    std::mutex mutex_;
    unsigned color_program_ = 0;
    unsigned textured_program_ = 0;
    int color_viewport_ = -1;  // uniform locations of viewport_size
    int textured_viewport_ = -1;
    unsigned vertex_array_ = 0;
    unsigned vertex_buffer_ = 0;
    int max_texture_side_ = 0;
    std::vector<Texture> textures_;  // id k is element k - 1
    TextCache text_cache_;
};

}  // namespace quenta
