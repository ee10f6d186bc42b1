// The simulated phone's contents: storages and objects, as the phone keeps
// them. Handles start at 1 and are never reused; listing order is the order
// objects were added in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel_testing {

inline constexpr uint32_t STORAGE_INTERNAL = 0x00010001;
inline constexpr uint32_t STORAGE_CARD = 0x00020001;
// As a parent: the top level of a storage (stored objects carry parent 0).
inline constexpr uint32_t ROOT_PARENT = 0xFFFFFFFF;

// The bytes of an object that has no stored content, by offset: varied
// enough that a misplaced or repeated chunk shows.
uint8_t pattern_byte(uint64_t offset);
void pattern_fill(uint64_t at, uint8_t* out, size_t count);

struct PhoneObject {
    uint32_t handle = 0;
    uint32_t storage = STORAGE_INTERNAL;
    uint32_t parent = 0;  // 0 at the top level of its storage
    std::string name;
    uint16_t format = 0;  // 0x3001 for a folder
    uint64_t size = 0;
    // The bytes; null means `pattern_byte` for each offset.
    std::shared_ptr<const std::vector<uint8_t>> content;
    std::string modified;  // MTP date-time, may be empty

    bool is_dir() const { return format == 0x3001; }
};

class PhoneStore {
  public:
    std::vector<uint32_t> storages() const { return storages_; }
    void set_storages(std::vector<uint32_t> ids) { storages_ = std::move(ids); }

    // `parent` is a folder's handle or ROOT_PARENT.
    uint32_t add_folder(uint32_t parent, const std::string& name,
                        uint32_t storage = STORAGE_INTERNAL);
    uint32_t add_file(uint32_t parent, const std::string& name, std::vector<uint8_t> content,
                      uint32_t storage = STORAGE_INTERNAL);
    // A file of `size` pattern bytes that the phone never holds.
    uint32_t add_pattern_file(uint32_t parent, const std::string& name, uint64_t size,
                              uint32_t storage = STORAGE_INTERNAL);
    uint32_t add(PhoneObject object);

    const PhoneObject* find(uint32_t handle) const;
    PhoneObject* find(uint32_t handle);
    bool remove(uint32_t handle);

    // Objects of `storage` (0xFFFFFFFF: every storage) under `parent`
    // (ROOT_PARENT: the top level; 0: everywhere), in the order added.
    std::vector<uint32_t> children(uint32_t storage, uint32_t parent) const;
    std::vector<uint32_t> all() const;

  private:
    std::vector<uint32_t> storages_{STORAGE_INTERNAL, STORAGE_CARD};
    std::map<uint32_t, PhoneObject> objects_;
    uint32_t next_handle_ = 1;
};

}  // namespace korvel_testing
