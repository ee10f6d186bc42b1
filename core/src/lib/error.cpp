/*
 * Formats printf-style text into strings and Errors, builds errors from errno codes, and joins an
 * error's context chain into one line.
 */
#include "lib/error.hpp"

#include <cstdio>
#include <cstring>

namespace korvel_core {

std::string vstrf(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    // A first pass with no buffer only measures the output. It reads a copy because a va_list may
    // be traversed only once.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A format error (negative count) or empty output gives an empty string.
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    // The size + 1 makes room for the terminating zero that vsnprintf writes, which std::string
    // keeps just past its end.
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

std::string strf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vstrf(fmt, ap);
    va_end(ap);
    return out;
}

Error errorf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Error e(vstrf(fmt, ap));
    va_end(ap);
    return e;
}

Error errno_error(int err) {
    return Error(std::strerror(err));
}

Error errno_error(const std::string& what, int err) {
    return Error(what + ": " + std::strerror(err));
}

std::string Error::alt() const {
    std::string out;
    // For example, the chain {"open a", "No such file or directory"} becomes "open a: No such file
    // or directory".
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

}  // namespace korvel_core
