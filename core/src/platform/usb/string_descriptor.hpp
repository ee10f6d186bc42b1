// USB string descriptors: bLength, bDescriptorType 3, then UTF-16LE text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel_core::usb {

inline constexpr uint8_t kStringDescriptorType = 3;

// The text of a string descriptor as UTF-8, from the `size` bytes a device
// returned. The descriptor's own length counts only as far as the device
// really sent, and an odd trailing byte is dropped; an unpaired surrogate
// becomes U+FFFD. None when the bytes are not a string descriptor.
std::optional<std::string> string_descriptor_text(const uint8_t* data, size_t size);

}  // namespace korvel_core::usb
