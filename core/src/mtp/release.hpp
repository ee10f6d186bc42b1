// Asking for a phone that another process holds. Every process of Korvel
// watches its open phones' release notification and lets go of a phone when
// it is posted; a process whose claim failed posts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/system/notify.hpp"

namespace korvel_core::mtp::release {

// Must be the same in every process of the product.
inline constexpr const char* PRODUCT_ID = "dev.korvel";

// "dev.korvel.mtp.release.<serial>"; none for a serial with a NUL byte,
// which no C string can carry.
std::optional<std::string> name(const std::string& serial);

// Asks whoever holds the phone to let go. Fire and forget: a failed post
// only means the holder keeps the phone.
void request(const std::string& serial, sys::Notify& notify);

// One registration on a phone's release notification, cancelled when
// destroyed.
class Watch {
  public:
    // None when the serial has no name or the registration fails.
    static std::optional<Watch> create(const std::string& serial, sys::Notify& notify);

    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    // True when another process asked for the phone since the last call.
    bool requested();

  private:
    Watch(sys::Notify* notify, int32_t token) : notify_(notify), token_(token) {}

    sys::Notify* notify_;  // null once moved from
    int32_t token_;
};

}  // namespace korvel_core::mtp::release
