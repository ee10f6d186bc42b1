/*
 * Builds each phone's release notification name from its serial, so that a process can post it to
 * ask for the phone or hold a Watch registration and poll it. A Watch owns one registration token
 * and cancels it when destroyed or overwritten; a moved-from Watch has no notifier and reports
 * nothing.
 */
#include "mtp/release.hpp"

#include <utility>

namespace korvel_core::mtp::release {

std::optional<std::string> name(const std::string& serial) {
    // A serial with a NUL byte would be cut short as a C string, so it gets no name.
    if (serial.find('\0') != std::string::npos) return std::nullopt;
    return std::string(PRODUCT_ID) + ".mtp.release." + serial;
}

void request(const std::string& serial, sys::Notify& notify) {
    if (auto n = name(serial)) (void)notify.post(*n);
}

std::optional<Watch> Watch::create(const std::string& serial, sys::Notify& notify) {
    auto n = name(serial);
    if (!n) return std::nullopt;
    auto token = notify.register_check(*n);
    if (!token.ok()) return std::nullopt;
    Watch watch(&notify, *token);
    // The first check after registering always reports a post; swallow it so
    // that only real requests count.
    (void)watch.requested();
    return watch;
}

Watch::Watch(Watch&& other) noexcept
    : notify_(std::exchange(other.notify_, nullptr)), token_(other.token_) {}

Watch& Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        // The token this watch held is cancelled first; nulling other's pointer keeps its
        // destructor from cancelling the token taken over.
        if (notify_) notify_->cancel(token_);
        notify_ = std::exchange(other.notify_, nullptr);
        token_ = other.token_;
    }
    return *this;
}

Watch::~Watch() {
    if (notify_) notify_->cancel(token_);
}

bool Watch::requested() {
    if (!notify_) return false;
    auto moved = notify_->check(token_);
    // A failed check counts as no request.
    return moved.ok() && *moved;
}

}  // namespace korvel_core::mtp::release
