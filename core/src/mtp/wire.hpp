// Little-endian integers as PTP puts them on the wire, and the containers'
// headers. Callers check the length first; these never read or write past
// `offset + width`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mtp/codes.hpp"

namespace korvel_core::mtp {

inline uint16_t get_le16(std::span<const uint8_t> bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline uint32_t get_le32(std::span<const uint8_t> bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

inline void put_le16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void put_le32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void append_le32(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t b[4];
    put_le32(b, value);
    out.insert(out.end(), b, b + 4);
}

// The 12-byte header every container starts with.
inline void put_container_header(uint8_t* out, uint32_t length, uint16_t type, uint16_t code,
                                 uint32_t tid) {
    put_le32(out, length);
    put_le16(out + 4, type);
    put_le16(out + 6, code);
    put_le32(out + 8, tid);
}

inline constexpr size_t CONTAINER_HEADER = 12;
// The least a response or event container carries: its length, type and
// code; the transaction id and parameters may be missing.
inline constexpr size_t MIN_RESPONSE = 8;
// The length field of a data container whose length does not fit in 32 bits
// (an object of 4 GiB or more): the data phase ends at a short packet.
inline constexpr uint32_t UNKNOWN_LENGTH = 0xFFFFFFFF;

// The fields of a container's header; `b` holds at least CONTAINER_HEADER
// bytes.
inline uint16_t container_type(std::span<const uint8_t> b) {
    return get_le16(b, 4);
}
inline uint16_t container_code(std::span<const uint8_t> b) {
    return get_le16(b, 6);
}
inline uint32_t container_tid(std::span<const uint8_t> b) {
    return get_le32(b, 8);
}

// Bytes of a command container: length 12 + 4 × params, type 1, code,
// transaction id, then the parameters.
inline std::vector<uint8_t> command_container(uint16_t code, uint32_t tid,
                                              const std::vector<uint32_t>& params) {
    std::vector<uint8_t> out(CONTAINER_HEADER);
    put_container_header(out.data(), static_cast<uint32_t>(CONTAINER_HEADER + 4 * params.size()),
                         container::Command, code, tid);
    for (uint32_t p : params) append_le32(out, p);
    return out;
}

}  // namespace korvel_core::mtp
