/*
 * Keeps a simulated phone's objects in a map keyed by handle, numbers them from a counter, and
 * serves lookup, removal and listing by storage and parent. A file with null content is read
 * through pattern_byte by offset.
 */
#include "testing/phone/phone_store.hpp"

namespace korvel_testing {

uint8_t pattern_byte(uint64_t offset) {
    // The byte depends only on the offset, so a chunk can be checked wherever it lands: offset 1
    // gives 131, and offset 2 gives 262 cut to 6.
    return static_cast<uint8_t>((offset * 131) ^ (offset >> 9) ^ (offset >> 17));
}

void pattern_fill(uint64_t at, uint8_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = pattern_byte(at + i);
}

uint32_t PhoneStore::add_folder(uint32_t parent, const std::string& name, uint32_t storage) {
    PhoneObject o;
    o.storage = storage;
    // ROOT_PARENT is stored as 0, the value children() matches for the top level.
    o.parent = parent == ROOT_PARENT ? 0 : parent;
    o.name = name;
    o.format = 0x3001;
    return add(std::move(o));
}

uint32_t PhoneStore::add_file(uint32_t parent, const std::string& name,
                              std::vector<uint8_t> content, uint32_t storage) {
    PhoneObject o;
    o.storage = storage;
    o.parent = parent == ROOT_PARENT ? 0 : parent;
    o.name = name;
    o.format = 0x3000;
    // The size is read before the content is moved into the shared buffer.
    o.size = content.size();
    o.content = std::make_shared<const std::vector<uint8_t>>(std::move(content));
    o.modified = "20240131T120000";
    return add(std::move(o));
}

uint32_t PhoneStore::add_pattern_file(uint32_t parent, const std::string& name, uint64_t size,
                                      uint32_t storage) {
    PhoneObject o;
    o.storage = storage;
    o.parent = parent == ROOT_PARENT ? 0 : parent;
    o.name = name;
    o.format = 0x3000;
    o.size = size;
    o.modified = "20240131T120000";
    return add(std::move(o));
}

uint32_t PhoneStore::add(PhoneObject object) {
    // Any handle the caller set is replaced. The counter only grows, so removed handles stay
    // unused and map order is insertion order.
    object.handle = next_handle_++;
    uint32_t handle = object.handle;
    objects_.emplace(handle, std::move(object));
    return handle;
}

const PhoneObject* PhoneStore::find(uint32_t handle) const {
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : &it->second;
}

PhoneObject* PhoneStore::find(uint32_t handle) {
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : &it->second;
}

bool PhoneStore::remove(uint32_t handle) {
    return objects_.erase(handle) > 0;
}

std::vector<uint32_t> PhoneStore::children(uint32_t storage, uint32_t parent) const {
    std::vector<uint32_t> out;
    for (const auto& [handle, o] : objects_) {
        if (storage != 0xFFFFFFFF && o.storage != storage) continue;
        // There are three cases: ROOT_PARENT keeps only top-level objects, 0 keeps all, and any
        // other value keeps the direct children of that folder.
        if (parent == ROOT_PARENT ? o.parent != 0 : parent != 0 && o.parent != parent) continue;
        out.push_back(handle);
    }
    return out;
}

std::vector<uint32_t> PhoneStore::all() const {
    return children(0xFFFFFFFF, 0);
}

}  // namespace korvel_testing
