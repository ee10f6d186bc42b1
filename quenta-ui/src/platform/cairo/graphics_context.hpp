// The Cairo context that drawing goes to right now, one per thread: the view
// installs its paint's context for the length of the paint, and renderers draw
// into whatever is installed. With nothing installed they draw nothing.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>

namespace quenta {

// Owns one reference to a surface (an image, a texture, a crop of one).
struct CairoSurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

// Installs cr as the current context until destroyed, then puts back what was
// current before (scopes nest). cr stays owned by the caller and must outlive
// the scope. Each scope is a new paint as far as clips are concerned: a clip
// pushed under one scope is never restored on another.
class GraphicsContextScope {
  public:
    explicit GraphicsContextScope(cairo_t* cr);
    ~GraphicsContextScope();
    GraphicsContextScope(const GraphicsContextScope&) = delete;
    GraphicsContextScope& operator=(const GraphicsContextScope&) = delete;

  private:
    cairo_t* previous_;
    uint64_t previous_serial_;
};

// The installed context, or null.
cairo_t* current_graphics_context();
// Identifies the installed scope; 0 when none is installed.
uint64_t current_graphics_serial();

}  // namespace quenta
