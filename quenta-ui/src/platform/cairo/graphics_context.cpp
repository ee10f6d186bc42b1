/*
 * Keeps the installed context and a serial per thread; each scope saves the pair it replaces and
 * puts it back when destroyed, so nested scopes unwind in reverse.
 */
#include "platform/cairo/graphics_context.hpp"

namespace quenta {

namespace {

thread_local cairo_t* current_cr = nullptr;
thread_local uint64_t current_serial = 0;
thread_local uint64_t last_serial = 0;

}  // namespace

GraphicsContextScope::GraphicsContextScope(cairo_t* cr)
    : previous_(current_cr), previous_serial_(current_serial) {
    current_cr = cr;
    // A null cr installs serial 0, meaning none.
    current_serial = cr != nullptr ? ++last_serial : 0;
}

GraphicsContextScope::~GraphicsContextScope() {
    current_cr = previous_;
    current_serial = previous_serial_;
}

cairo_t* current_graphics_context() {
    return current_cr;
}

uint64_t current_graphics_serial() {
    return current_serial;
}

}  // namespace quenta
