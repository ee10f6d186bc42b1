#include "platform/x11/x11_frame.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace quenta {
namespace {

// The frame is Cairo's ARGB32, which a 24-bit TrueColor visual with 32-bit
// pixels takes as it is.
constexpr int kDepth = 24;
constexpr int kBitsPerPixel = 32;
// The minor opcode of ShmAttach in the MIT-SHM protocol (X_ShmAttach of its
// protocol header, which cannot be included beside Xlib's).
constexpr int kShmAttachMinor = 1;

constexpr int native_byte_order() {
    return std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
}

bool local_connection(Display* display) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(ConnectionNumber(display), reinterpret_cast<sockaddr*>(&address), &length) !=
        0)
        return false;
    return address.ss_family == AF_UNIX;
}

// The attach's own error, caught while the attach is checked. Xlib's error
// handler is the process's, so every other error goes on to the handler
// installed before.
struct AttachCheck {
    int opcode = 0;
    bool refused = false;
    XErrorHandler previous = nullptr;
};
AttachCheck* ATTACH_CHECK = nullptr;  // main thread only, as every call on the window

int catch_attach_error(Display* display, XErrorEvent* e) {
    AttachCheck* check = ATTACH_CHECK;
    if (check && e->request_code == check->opcode && e->minor_code == kShmAttachMinor) {
        check->refused = true;
        return 0;
    }
    return check && check->previous ? check->previous(display, e) : 0;
}

// Has the server attach the segment and waits for its answer: a server that
// cannot reach the segment (another machine behind a forwarded socket,
// another IPC namespace, another user) refuses it with an error.
bool server_attached(Display* display, XShmSegmentInfo* shm) {
    AttachCheck check;
    int event = 0, error = 0;
    if (!XQueryExtension(display, "MIT-SHM", &check.opcode, &event, &error)) return false;
    ATTACH_CHECK = &check;
    check.previous = XSetErrorHandler(catch_attach_error);
    const Bool sent = XShmAttach(display, shm);
    XSync(display, False);
    XSetErrorHandler(check.previous);
    ATTACH_CHECK = nullptr;
    return sent && !check.refused;
}

}  // namespace

bool shared_memory_offered(Display* display) {
    const char* off = std::getenv(kNoSharedMemoryVar);
    if (off && *off) return false;
    return XShmQueryExtension(display) && ImageByteOrder(display) == native_byte_order() &&
           local_connection(display);
}

std::unique_ptr<X11Frame> X11Frame::create(Display* display, Visual* visual, int width, int height,
                                           bool shared) {
    if (width <= 0 || height <= 0) return nullptr;
    auto frame = std::unique_ptr<X11Frame>(new X11Frame(display, width, height));
    if (!shared || !frame->attach_shared(visual)) frame->make_plain(visual);
    if (!frame->image_ || cairo_surface_status(frame->surface_.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    return frame;
}

bool X11Frame::attach_shared(Visual* visual) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width_);
    XImage* image = XShmCreateImage(display_, visual, kDepth, ZPixmap, nullptr, &shm_,
                                    static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    if (!image) return false;
    // Cairo and the server must agree on every row's place in the segment.
    if (image->bytes_per_line != stride || image->bits_per_pixel != kBitsPerPixel) {
        XDestroyImage(image);
        return false;
    }
    const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(height_);
    shm_.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
        XDestroyImage(image);
        shm_ = {};
        return false;
    }
    void* address = ::shmat(shm_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(shm_.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        shm_ = {};
        return false;
    }
    shm_.shmaddr = static_cast<char*>(address);
    shm_.readOnly = True;  // the server only reads frames
    const bool attached = server_attached(display_, &shm_);
    // From here the segment goes with its last attachment: ours when the
    // frame ends or the process does, the server's at the frame's detach or
    // when our connection closes.
    ::shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
        ::shmdt(address);
        XDestroyImage(image);
        shm_ = {};
        return false;
    }
    image->data = shm_.shmaddr;
    image_ = image;
    surface_.reset(cairo_image_surface_create_for_data(
        static_cast<unsigned char*>(address), CAIRO_FORMAT_ARGB32, width_, height_, stride));
    return true;
}

void X11Frame::make_plain(Visual* visual) {
    surface_.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_));
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) return;
    image_ = XCreateImage(display_, visual, kDepth, ZPixmap, 0,
                          reinterpret_cast<char*>(cairo_image_surface_get_data(surface_.get())),
                          static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                          kBitsPerPixel, cairo_image_surface_get_stride(surface_.get()));
    // Cairo's pixels are native-endian 32-bit words; Xlib swaps them when
    // the server wants the other order.
    if (image_) image_->byte_order = native_byte_order();
}

X11Frame::~X11Frame() {
    surface_.reset();
    if (image_) {
        image_->data = nullptr;  // the pixels were never the image's to free
        XDestroyImage(image_);
    }
    if (shared()) {
        // The server handles the detach after every copy sent before it, so
        // it lets go only once it has read them.
        XShmDetach(display_, &shm_);
        XFlush(display_);
        ::shmdt(shm_.shmaddr);
    }
}

void X11Frame::copy_to(::Window window, GC gc, int x, int y, int width, int height) {
    const int x2 = std::min(x + width, width_), y2 = std::min(y + height, height_);
    x = std::max(x, 0);
    y = std::max(y, 0);
    if (x >= x2 || y >= y2) return;
    const auto w = static_cast<unsigned>(x2 - x), h = static_cast<unsigned>(y2 - y);
    if (shared()) {
        XShmPutImage(display_, window, gc, image_, x, y, x, y, w, h, False);
        copies_unread_ = true;
    } else {
        XPutImage(display_, window, gc, image_, x, y, x, y, w, h);
    }
}

void X11Frame::wait_for_copies() {
    if (!copies_unread_) return;
    XSync(display_, False);
    copies_unread_ = false;
}

}  // namespace quenta
