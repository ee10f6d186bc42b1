// The window's retained frame: the Cairo image a paint draws into, and its
// copy to the window after the paint and for every Expose.
//
// The frame lives in a System V shared-memory segment that the X server has
// attached (MIT-SHM) when `shared_memory_offered` says so: a copy is then a
// request of a few bytes, and the server reads the pixels from the segment
// itself, where a copy of an 11 MB frame through the connection costs more
// than drawing it. Otherwise, and when the server refuses a segment, the
// frame is ordinary memory and each copy sends its pixels through the
// connection.
//
// A segment is marked for removal as soon as the server has attached it, so
// the kernel frees it once both sides have let go, whatever happens to
// either process later; a frame detaches both sides when it is destroyed (a
// new size, the window's end).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cairo.h>

#include <memory>

#include "platform/cairo/graphics_context.hpp"

namespace quenta {

// Set to any value, frames are copied through the connection even where
// shared memory would do.
inline constexpr const char* kNoSharedMemoryVar = "KORVEL_X11_NO_SHM";

// Whether frames on `display` may live in shared memory: the server offers
// MIT-SHM, the connection is a local (Unix-domain) socket, so the server is
// on this machine and can reach our segments, the server's image byte order
// is ours (it reads the segment as it is), and kNoSharedMemoryVar is unset.
bool shared_memory_offered(Display* display);

class X11Frame {
  public:
    // A frame of `width` × `height` pixels for windows of `visual` (24-bit
    // TrueColor, 32 bits a pixel). In shared memory when `shared` is set and
    // the segment could be made and the server attached it, else in
    // ordinary memory; `shared()` tells which. None when even ordinary
    // memory could not be had.
    static std::unique_ptr<X11Frame> create(Display* display, Visual* visual, int width, int height,
                                            bool shared);
    ~X11Frame();
    X11Frame(const X11Frame&) = delete;
    X11Frame& operator=(const X11Frame&) = delete;

    cairo_surface_t* surface() const { return surface_.get(); }
    int width() const { return width_; }
    int height() const { return height_; }
    bool shared() const { return shm_.shmaddr != nullptr; }

    // Copies the rectangle (x, y, width, height), clipped to the frame, to
    // the same place in `window`.
    void copy_to(::Window window, GC gc, int x, int y, int width, int height);
    // Returns once the server has read every copy sent so far: a paint into a
    // shared frame must not change pixels that a copy has still to read.
    void wait_for_copies();

  private:
    X11Frame(Display* display, int width, int height)
        : display_(display), width_(width), height_(height) {}
    bool attach_shared(Visual* visual);
    void make_plain(Visual* visual);

    Display* display_;
    int width_, height_;
    CairoSurface surface_;
    // The X image over the surface's pixels; its data stays the surface's
    // (or the segment's) and is never freed through it.
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};  // shmaddr is null for a frame in ordinary memory
    bool copies_unread_ = false;
};

}  // namespace quenta
