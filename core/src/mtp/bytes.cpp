/*
 * Adapts bytes held in memory to the ByteSource an upload reads.
 */
#include "mtp/bytes.hpp"

#include <cstring>

namespace korvel_core::mtp {

ByteSource bytes_source(std::span<const uint8_t> bytes) {
    // The mutable captured offset makes each read continue where the previous one stopped.
    return ByteSource{bytes.size(), [bytes, at = size_t{0}](std::span<uint8_t> out) mutable {
                          std::memcpy(out.data(), bytes.data() + at, out.size());
                          at += out.size();
                          return Status();
                      }};
}

}  // namespace korvel_core::mtp
