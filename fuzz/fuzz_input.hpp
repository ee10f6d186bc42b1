// Reading a fuzzer's input as a sequence of choices: each read takes bytes
// from the front, and an input that runs out gives zeros and empty texts, so
// every input is a valid script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel_fuzz {

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }

    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    bool flag() { return (byte() & 1) != 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }
    // A number in [0, bound), bound > 0.
    size_t below(size_t bound) { return u32() % bound; }

    // Up to `max` bytes, the count read first.
    std::string text(size_t max) {
        size_t n = below(max + 1);
        std::string out;
        while (out.size() < n && !empty()) out += static_cast<char>(byte());
        return out;
    }
    std::vector<uint8_t> bytes(size_t max) {
        std::string t = text(max);
        return std::vector<uint8_t>(t.begin(), t.end());
    }
    // Everything not read yet.
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(data_ + pos_), left());
        pos_ = size_;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A failed check: the fuzzer reports the input that made it.
[[noreturn]] void fail(const char* what);

#define KORVEL_FUZZ_CHECK(condition)                       \
    do {                                                   \
        if (!(condition)) ::korvel_fuzz::fail(#condition); \
    } while (0)

}  // namespace korvel_fuzz
