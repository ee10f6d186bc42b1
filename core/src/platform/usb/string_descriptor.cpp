/*
 * Decodes a USB string descriptor: checks the type byte, limits its declared length to the bytes
 * received, pairs bytes little-endian into UTF-16 units and converts them to UTF-8.
 */
#include "platform/usb/string_descriptor.hpp"

#include <algorithm>
#include <vector>

#include "lib/utf8.hpp"

namespace korvel_core::usb {

std::optional<std::string> string_descriptor_text(const uint8_t* data, size_t size) {
    if (size < 2 || data[1] != kStringDescriptorType) return std::nullopt;
    size_t end = std::min<size_t>(data[0], size);
    if (end < 2) return std::nullopt;
    std::vector<uint16_t> units;
    for (size_t i = 2; i + 1 < end; i += 2) units.push_back(uint16_t(data[i] | (data[i + 1] << 8)));
    return utf16_to_utf8(units);
}

}  // namespace korvel_core::usb
