// Errors of the device access core: a message with a chain of context
// messages, outermost first. The explorer shows the outermost message
// (`message()`), the shared-device client the whole chain (`alt()`).
#pragma once

#include <cerrno>
#include <cstdarg>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvel_core {

// printf-style formatting into a std::string (g++ 12 has no <format>).
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

class Error {
  public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer message, the one a user reads first.
    Error& context(std::string outer) {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }
    Error with_context(std::string outer) && {
        context(std::move(outer));
        return std::move(*this);
    }

    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }
    // The whole chain joined with ": ".
    std::string alt() const;

  private:
    std::vector<std::string> chain_;  // never empty
};

Error errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A failed system call in the system's own words: "No such file or
// directory", or with `what` first, "{what}: No such file or directory".
// `err` defaults to errno as it is when the call is made, so make it right
// after the failing call; calls that return their error code (posix_spawn)
// pass it.
Error errno_error(int err = errno);
Error errno_error(const std::string& what, int err = errno);

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // The value, or `fallback` where an error may be read as that.
    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }
    T value_or(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    Result&& context(std::string outer) && {
        if (!ok()) std::get<1>(v_).context(std::move(outer));
        return std::move(*this);
    }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const {}

    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

    Result&& context(std::string outer) && {
        if (failed_) error_.context(std::move(outer));
        return std::move(*this);
    }

  private:
    Error error_{""};
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace korvel_core

// KTRY(expr): evaluates a Result; on error returns the error from the
// enclosing function, otherwise yields the value (GNU statement expression).
#define KTRY(expr) KORVEL_TRY_(expr, KORVEL_TRY_NAME_(__COUNTER__))

// KTRY_CTX(expr, outer): as KTRY, adding an outer context message on error.
#define KTRY_CTX(expr, outer) KORVEL_TRY_CTX_(expr, outer, KORVEL_TRY_NAME_(__COUNTER__))

// Each expansion holds its result in a name of its own, so a KTRY inside
// another's expression shadows nothing.
#define KORVEL_TRY_JOIN_(a, b) a##b
#define KORVEL_TRY_NAME_(n) KORVEL_TRY_JOIN_(korvel_try_result_, n)
#define KORVEL_TRY_(expr, result)                           \
    ({                                                      \
        auto result = (expr);                               \
        if (!result.ok()) return std::move(result).error(); \
        std::move(result).value();                          \
    })
#define KORVEL_TRY_CTX_(expr, outer, result)                                    \
    ({                                                                          \
        auto result = (expr);                                                   \
        if (!result.ok()) return std::move(result).error().with_context(outer); \
        std::move(result).value();                                              \
    })
