// The simulated phone's own PTP codec, written apart from the driver's so a
// fault in either shows as a disagreement. Device-side view: it parses what
// the host sends and builds what a phone answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel_testing::ptp {

// Codes the phone knows, by the names the MTP 1.1 standard gives them.
enum Kind : uint16_t { KIND_COMMAND = 1, KIND_DATA = 2, KIND_RESPONSE = 3, KIND_EVENT = 4 };

enum Op : uint16_t {
    OP_GET_DEVICE_INFO = 0x1001,
    OP_OPEN_SESSION = 0x1002,
    OP_CLOSE_SESSION = 0x1003,
    OP_GET_STORAGE_IDS = 0x1004,
    OP_GET_OBJECT_HANDLES = 0x1007,
    OP_GET_OBJECT_INFO = 0x1008,
    OP_GET_OBJECT = 0x1009,
    OP_DELETE_OBJECT = 0x100B,
    OP_SEND_OBJECT_INFO = 0x100C,
    OP_SEND_OBJECT = 0x100D,
    OP_GET_OBJECT_PROP_LIST = 0x9805,
};

enum Rc : uint16_t {
    RC_OK = 0x2001,
    RC_GENERAL_ERROR = 0x2002,
    RC_SESSION_NOT_OPEN = 0x2003,
    RC_OPERATION_NOT_SUPPORTED = 0x2005,
    RC_INVALID_STORAGE_ID = 0x2008,
    RC_INVALID_OBJECT_HANDLE = 0x2009,
    RC_NO_VALID_OBJECT_INFO = 0x2015,
    RC_INVALID_PARENT_OBJECT = 0x201A,
    RC_INVALID_PARAMETER = 0x201D,
    RC_SESSION_ALREADY_OPEN = 0x201E,
    RC_INVALID_OBJECT_PROP_CODE = 0xA801,
    RC_SPECIFICATION_BY_GROUP_UNSUPPORTED = 0xA807,
};

enum Prop : uint16_t {
    PROP_STORAGE_ID = 0xDC01,
    PROP_OBJECT_FORMAT = 0xDC02,
    PROP_OBJECT_SIZE = 0xDC04,
    PROP_OBJECT_FILE_NAME = 0xDC07,
    PROP_DATE_MODIFIED = 0xDC09,
    PROP_PARENT_OBJECT = 0xDC0B,
};

enum Type : uint16_t {
    TYPE_UINT16 = 0x0004,
    TYPE_UINT32 = 0x0006,
    TYPE_UINT64 = 0x0008,
    TYPE_STR = 0xFFFF,
};

inline constexpr uint16_t FORMAT_UNDEFINED = 0x3000;
inline constexpr uint16_t FORMAT_ASSOCIATION = 0x3001;

// Appends little-endian fields.
class Packer {
  public:
    Packer& u8(uint8_t v);
    Packer& u16(uint16_t v);
    Packer& u32(uint32_t v);
    Packer& u64(uint64_t v);
    // A PTP string: count of UTF-16 units with the terminating NUL, then the
    // units; the empty text is a single 0.
    Packer& str(const std::string& utf8);
    Packer& raw(std::span<const uint8_t> bytes);
    std::vector<uint8_t> take() { return std::move(out_); }
    size_t size() const { return out_.size(); }

  private:
    std::vector<uint8_t> out_;
};

// Reads little-endian fields; once a read runs past the end every later one
// fails too.
class Unpacker {
  public:
    explicit Unpacker(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::optional<uint16_t> u16();
    std::optional<uint32_t> u32();
    std::optional<std::string> str();
    bool skip(size_t n);
    size_t left() const { return failed_ ? 0 : bytes_.size() - at_; }

  private:
    bool take(size_t n, const uint8_t** out);
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
    bool failed_ = false;
};

struct Header {
    uint32_t length = 0;
    uint16_t kind = 0;
    uint16_t code = 0;
    uint32_t tid = 0;
};

std::optional<Header> parse_header(std::span<const uint8_t> bytes);

// A whole container whose length field is 12 + 4 × params.
std::vector<uint8_t> container(uint16_t kind, uint16_t code, uint32_t tid,
                               const std::vector<uint32_t>& params);
// The 12 header bytes of a data container.
std::vector<uint8_t> data_header(uint32_t length, uint16_t code, uint32_t tid);

std::vector<uint8_t> u32_array(const std::vector<uint32_t>& values);

}  // namespace korvel_testing::ptp
