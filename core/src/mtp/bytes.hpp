// The bytes of a data phase as the layers above the link see them: what an
// upload sends (Payload, ByteSource) and where a download goes (ByteSink,
// CountingWriter).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>

#include "lib/error.hpp"

namespace korvel_core::mtp {

// What an operation sends in its data phase, borrowed: bytes in memory, or
// the first `size` bytes of a local file by its path. The device layer opens
// the file for the USB link, which reads only a ByteSource; a bridge is
// handed the path.
struct Payload {
    struct Bytes {
        std::span<const uint8_t> data;
    };
    struct File {
        std::string_view path;
        uint64_t size = 0;  // bytes sent from the start of the file
    };
    std::variant<Bytes, File> source;
};

// Gives an upload its bytes in order, as a ByteSink takes a download's:
// `read` fills all of `out` with the bytes that come next, or fails, which
// ends the upload with that error. `size` is the whole length, which the
// data container announces before the first byte. A source is read once,
// from its start.
struct ByteSource {
    uint64_t size = 0;
    std::function<Status(std::span<uint8_t> out)> read;
};

// A source over bytes in memory, which it borrows.
ByteSource bytes_source(std::span<const uint8_t> bytes);

// Receives a download as it arrives; an error ends the download.
using ByteSink = std::function<Status(std::span<const uint8_t> bytes)>;

// A sink that counts what its inner sink accepted during one read.
class CountingWriter {
  public:
    explicit CountingWriter(const ByteSink& inner) : inner_(inner) {}
    CountingWriter(const CountingWriter&) = delete;
    CountingWriter& operator=(const CountingWriter&) = delete;

    // An error of the inner sink is returned and counts nothing.
    Status write(std::span<const uint8_t> bytes) {
        KTRY(inner_(bytes));
        count_ += bytes.size();
        return {};
    }
    uint64_t count() const { return count_; }
    // This writer as a sink; it borrows the writer.
    ByteSink sink() {
        return [this](std::span<const uint8_t> bytes) { return write(bytes); };
    }

  private:
    const ByteSink& inner_;
    uint64_t count_ = 0;
};

}  // namespace korvel_core::mtp
