/*
 * Builds and runs the GPU state that the GL path shares. create compiles one vertex shader with
 * two fragment shaders into a plain-colour program and a textured program, records each program's
 * viewport uniform, and sets up one vertex array over one streamed buffer; it needs an ES 3
 * context to be current. upload_texture hands out ids as 1-based positions in textures_, and
 * present looks up each batch's texture id in the same vector, drawing every batch from one buffer
 * upload per frame. Each public method holds mutex_ for its whole call, so calls from different
 * threads do not interleave their GL work.
 */
#include "platform/gl/gl_context.hpp"

#include <GLES3/gl3.h>

#include <cstddef>
#include <cstdio>
#include <limits>

#include "platform/gl/shaders.hpp"

namespace quenta {
namespace {

// Returns 0 on any failure after printing the driver's log to stderr, cut to fit the 1024-byte
// buffer. The failed shader is deleted here.
GLuint compile_shader(GLenum kind, const char* source) {
    GLuint shader = glCreateShader(kind);
    if (shader == 0) return 0;
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[1024] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        std::fprintf(stderr, "quenta: shader does not compile: %s\n", log);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

GLuint link_program(GLuint vertex, GLuint fragment) {
    GLuint program = glCreateProgram();
    if (program == 0) return 0;
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    // A linked program no longer needs its shaders attached. Detaching them lets create's
    // glDeleteShader free them at once rather than when the program goes.
    glDetachShader(program, vertex);
    glDetachShader(program, fragment);
    if (ok != GL_TRUE) {
        char log[1024] = {};
        glGetProgramInfoLog(program, sizeof log, nullptr, log);
        std::fprintf(stderr, "quenta: program does not link: %s\n", log);
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

// Records in the bound vertex array where the three attributes sit inside one interleaved Vertex,
// at the locations the vertex shader declares. It must run with both the array and the buffer
// bound.
void describe_vertex_layout() {
    const auto stride = static_cast<GLsizei>(sizeof(Vertex));
    glEnableVertexAttribArray(kPosAttribute);
    glVertexAttribPointer(kPosAttribute, 2, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(offsetof(Vertex, pos)));
    glEnableVertexAttribArray(kUvAttribute);
    glVertexAttribPointer(kUvAttribute, 2, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(offsetof(Vertex, uv)));
    glEnableVertexAttribArray(kColorAttribute);
    glVertexAttribPointer(kColorAttribute, 4, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(offsetof(Vertex, color)));
}

}  // namespace

std::shared_ptr<GlContext> GlContext::create() {
    if (glGetString(GL_VERSION) == nullptr) return nullptr;  // no context is current
    std::shared_ptr<GlContext> gl(new GlContext());
    GLuint vertex = compile_shader(GL_VERTEX_SHADER, kVertexShaderSource);
    GLuint color = compile_shader(GL_FRAGMENT_SHADER, kColorFragmentSource);
    GLuint textured = compile_shader(GL_FRAGMENT_SHADER, kTexturedFragmentSource);
    // A shader that failed is 0, so its program stays 0 and create fails below; glDeleteShader
    // ignores a 0 name.
    if (vertex && color) gl->color_program_ = link_program(vertex, color);
    if (vertex && textured) gl->textured_program_ = link_program(vertex, textured);
    // The programs keep what they need; the shaders are not kept.
    glDeleteShader(vertex);
    glDeleteShader(color);
    glDeleteShader(textured);
    // Returning here drops gl, and its destructor deletes whichever program did link; the delete
    // calls ignore the zero names left in the other fields.
    if (!gl->color_program_ || !gl->textured_program_) return nullptr;
    gl->color_viewport_ = glGetUniformLocation(gl->color_program_, "viewport_size");
    gl->textured_viewport_ = glGetUniformLocation(gl->textured_program_, "viewport_size");
    // The sampler must point at unit 0, where upload_texture and present bind textures, and
    // glUniform1i needs its program in use.
    glUseProgram(gl->textured_program_);
    glUniform1i(glGetUniformLocation(gl->textured_program_, "tex"), 0);

    glGenVertexArrays(1, &gl->vertex_array_);
    glGenBuffers(1, &gl->vertex_buffer_);
    glBindVertexArray(gl->vertex_array_);
    glBindBuffer(GL_ARRAY_BUFFER, gl->vertex_buffer_);
    describe_vertex_layout();
    glBindVertexArray(0);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &gl->max_texture_side_);
    // This one check covers every call above; any GL error makes create answer none.
    if (glGetError() != GL_NO_ERROR) return nullptr;
    return gl;
}

GlContext::~GlContext() {
    for (const Texture& t : textures_) glDeleteTextures(1, &t.name);
    glDeleteBuffers(1, &vertex_buffer_);
    glDeleteVertexArrays(1, &vertex_array_);
    glDeleteProgram(color_program_);
    glDeleteProgram(textured_program_);
}

std::uint32_t GlContext::upload_texture(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height) {
    const std::optional<uint64_t> n = rgba_byte_count(width, height);
    if (!n || rgba.size() < *n) return 0;
    std::lock_guard lock(mutex_);
    // A negative or unset limit becomes 0, so every upload is refused rather than the cast
    // wrapping to a huge side.
    const auto max_side = static_cast<std::uint32_t>(std::max(max_texture_side_, 0));
    if (width > max_side || height > max_side) return 0;
    // The id is the size after the push, so the vector may grow only to the uint32 maximum. At
    // that size, one more texture would give an id that wraps to 0.
    if (textures_.size() >= std::numeric_limits<std::uint32_t>::max()) return 0;
    // An error left behind by earlier calls must not be taken for this
    // upload's.
    while (glGetError() != GL_NO_ERROR) continue;
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return 0;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // Out of memory, or a size the driver refuses after all: a texture that
    // was never made must not be handed out.
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        return 0;
    }
    textures_.push_back(Texture{name, width, height});
    // Ids start at 1, so 0 stays free to mean failure and, in batches, untextured. The first
    // upload gets 1 and the second gets 2.
    return static_cast<std::uint32_t>(textures_.size());
}

std::optional<TextureSize> GlContext::texture_size(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    // Id 0, and any id above the number of uploads so far, answers none.
    if (id == 0 || id > textures_.size()) return std::nullopt;
    const Texture& t = textures_[id - 1];
    return TextureSize{t.width, t.height};
}

std::optional<CachedText> GlContext::find_text(const TextCacheKey& key) {
    std::lock_guard lock(mutex_);
    return text_cache_.find(key);
}

void GlContext::insert_text(TextCacheKey key, CachedText text) {
    std::lock_guard lock(mutex_);
    text_cache_.insert(std::move(key), text);
}

bool GlContext::present(GlRenderer&& frame, GlTarget& target) {
    std::lock_guard lock(mutex_);
    // When the target refuses, nothing is drawn and no GL state changes.
    if (!target.begin_frame()) return false;
    const auto width = static_cast<GLsizei>(frame.drawable_width());
    const auto height = static_cast<GLsizei>(frame.drawable_height());
    const Color clear = frame.clear_color();
    // The viewport is the drawable in device pixels, while the viewport_size uniforms below take
    // the bounds in view points. With bounds of 800×600 at scale 2, the viewport is 1600×1200 and
    // a vertex at (400, 300) still lands at the centre.
    glViewport(0, 0, width, height);
    glDisable(GL_DEPTH_TEST);
    // glClear honours the scissor box, so scissoring is switched off for the clear to cover the
    // whole target.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(clear.r, clear.g, clear.b, clear.a);
    glClear(GL_COLOR_BUFFER_BIT);

    const std::vector<Vertex>& vertices = frame.geometry().vertices();
    if (!vertices.empty()) {
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glBindVertexArray(vertex_array_);
        glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
        // All of the frame's vertices go up in one upload; each batch then draws its own start and
        // count from this buffer.
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(Vertex)),
                     vertices.data(), GL_STREAM_DRAW);
        const Rect bounds = frame.bounds();
        // Both programs get this frame's bounds, since either may be used below. The loop leaves
        // the textured program in use, which is what program_in_use starts as.
        for (GLuint program : {color_program_, textured_program_}) {
            glUseProgram(program);
            glUniform2f(program == color_program_ ? color_viewport_ : textured_viewport_,
                        bounds.width(), bounds.height());
        }
        // Program and texture change only where a batch needs another one.
        GLuint program_in_use = textured_program_;
        // Texture names from glGenTextures are never 0 here, so the first textured batch always
        // binds its texture.
        GLuint texture_bound = 0;
        glActiveTexture(GL_TEXTURE0);
        for (const Batch& batch : frame.geometry().batches()) {
            const bool textured = batch.texture != 0;
            // A batch naming a texture that was never uploaded is skipped, not drawn untextured.
            if (textured && batch.texture > textures_.size()) continue;
            const GLuint program = textured ? textured_program_ : color_program_;
            if (program != program_in_use) {
                glUseProgram(program);
                program_in_use = program;
            }
            if (textured && textures_[batch.texture - 1].name != texture_bound) {
                texture_bound = textures_[batch.texture - 1].name;
                glBindTexture(GL_TEXTURE_2D, texture_bound);
            }
            glDrawArrays(GL_TRIANGLES, static_cast<GLint>(batch.start),
                         static_cast<GLsizei>(batch.count));
        }
        glBindVertexArray(0);
    }
    // This is reached even with no vertices, so a frame of only the clear colour is still shown.
    return target.end_frame();
}

}  // namespace quenta
