// Moves between folders (`move_checked`) and tree copies (`copy_tree`) on a
// phone the input scripts: each answer may be an error, MoveObject may move,
// move under a new handle, answer OK and do nothing, copy, or refuse, and a
// listing may also name an ancestor (a loop) or an object from elsewhere.
// Whatever the phone answers:
// - every call ends (a loop never copies for ever);
// - no file's bytes are lost: each file there was is still somewhere;
// - a move that succeeds left the object in the destination only, under its
//   name, with the same tree of names and bytes below it when the phone's
//   listings told the truth.
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "lib/env.hpp"
#include "mtp/codes.hpp"
#include "mtp/moves.hpp"

namespace {

using namespace korvel_core;
using namespace korvel_core::mtp;
using korvel_fuzz::FuzzInput;

constexpr size_t kMaxObjects = 40;
constexpr size_t kMaxCalls = 4000;

struct Object {
    uint32_t parent = ROOT_HANDLE;
    std::string name;
    bool is_dir = false;
    std::string content;
};

class ScriptedPhone final : public MoveOps {
  public:
    explicit ScriptedPhone(FuzzInput& in) : in_(in) {}

    std::map<uint32_t, Object> objects;
    bool listings_lied = false;

    uint32_t add(Object o) {
        uint32_t h = next_++;
        objects[h] = std::move(o);
        return h;
    }
    std::vector<uint32_t> kids(uint32_t folder) const {
        std::vector<uint32_t> out;
        for (const auto& [h, o] : objects)
            if (o.parent == folder) out.push_back(h);
        return out;
    }
    Child child(uint32_t h) const {
        const Object& o = objects.at(h);
        return Child{h, o.name, o.is_dir, o.content.size(), std::nullopt};
    }
    // "name/" for folders and "name=bytes" for files, below `folder`.
    std::multiset<std::string> tree(uint32_t folder, const std::string& prefix = "",
                                    int depth = 0) const {
        std::multiset<std::string> out;
        for (uint32_t h : kids(folder)) {
            const Object& o = objects.at(h);
            if (o.is_dir) {
                out.insert(prefix + o.name + "/");
                if (depth < 80)
                    for (const std::string& line : tree(h, prefix + o.name + "/", depth + 1))
                        out.insert(line);
            } else {
                out.insert(prefix + o.name + "=" + o.content);
            }
        }
        return out;
    }
    std::multiset<std::string> files() const {
        std::multiset<std::string> out;
        for (const auto& [h, o] : objects)
            if (!o.is_dir) out.insert(o.content);
        return out;
    }

    Result<uint32_t> create_folder(uint32_t parent, const std::string& name) override {
        KTRY(answer());
        return add(Object{parent, name, true, ""});
    }
    Status delete_handle(uint32_t handle) override {
        KTRY(answer());
        remove(handle, 0);
        return {};
    }
    Result<std::vector<Child>> list_children(uint32_t folder) override {
        KTRY(answer());
        std::vector<Child> out;
        for (uint32_t h : kids(folder)) out.push_back(child(h));
        if (in_.byte() >= 0xF0 && !objects.empty()) {
            // An object from elsewhere in this folder's listing: an ancestor
            // makes a loop.
            auto it = objects.begin();
            std::advance(it, in_.below(objects.size()));
            out.push_back(child(it->first));
            listings_lied = true;
        }
        return out;
    }
    Result<uint32_t> copy_file_into(uint32_t source, uint32_t destination,
                                    const std::string& name) override {
        KTRY(answer());
        auto it = objects.find(source);
        if (it == objects.end() || it->second.is_dir) return Error("no such file");
        return add(Object{destination, name, false, it->second.content});
    }
    Result<uint16_t> move_raw(uint32_t handle, uint32_t destination) override {
        KTRY(answer());
        auto it = objects.find(handle);
        if (it == objects.end()) return rc::InvalidObjectHandle;
        switch (in_.below(6)) {
            case 0:  // a correct move
                it->second.parent = destination;
                return rc::OK;
            case 1: {  // a move under a new handle
                Object moved = it->second;
                moved.parent = destination;
                uint32_t fresh = add(moved);
                for (uint32_t k : kids(handle)) objects[k].parent = fresh;
                objects.erase(handle);
                return rc::OK;
            }
            case 2:  // OK, and nothing moved
                return rc::OK;
            case 3: {  // OK after copying: now in both folders
                Object copy = it->second;
                copy.parent = destination;
                copy_below(handle, add(copy), 0);
                return rc::OK;
            }
            case 4:
                return rc::GeneralError;
            default:
                return rc::OperationNotSupported;
        }
    }

  private:
    // Most calls succeed; the input fails some. Every call is counted so a
    // run that loops shows as a failed check, not a time-out.
    Status answer() {
        KORVEL_FUZZ_CHECK(++calls_ < kMaxCalls);
        if (in_.byte() >= 0xE8) return Error("the phone refused");
        return {};
    }
    void remove(uint32_t handle, int depth) {
        if (depth < 80)
            for (uint32_t k : kids(handle)) remove(k, depth + 1);
        objects.erase(handle);
    }
    void copy_below(uint32_t from, uint32_t to, int depth) {
        if (depth >= 80) return;
        for (uint32_t k : kids(from)) {
            Object o = objects[k];
            o.parent = to;
            copy_below(k, add(o), depth + 1);
        }
    }

    FuzzInput& in_;
    uint32_t next_ = 1;
    size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    ScriptedPhone phone(in);
    std::vector<uint32_t> folders{ROOT_HANDLE};
    size_t count = 2 + in.below(kMaxObjects);
    for (size_t i = 0; i < count; ++i) {
        uint32_t parent = folders[in.below(folders.size())];
        bool dir = in.flag();
        uint32_t h = phone.add(Object{parent, in.text(3), dir, dir ? "" : in.text(6)});
        if (dir) folders.push_back(h);
    }
    std::vector<uint32_t> all;
    for (const auto& [h, o] : phone.objects) all.push_back(h);
    uint32_t moved = all[in.below(all.size())];
    uint32_t destination = folders[in.below(folders.size())];
    bool copy_only = in.flag();
    // Callers never move a folder into itself or below itself (the phone
    // path shows it): with a phone that does as asked, that would cut the
    // tree off.
    for (uint32_t up = destination; up != ROOT_HANDLE; up = phone.objects.at(up).parent)
        if (up == moved) return 0;

    Child child = phone.child(moved);
    uint32_t source = phone.objects.at(moved).parent;
    std::multiset<std::string> below = phone.tree(moved);
    std::string content = phone.objects.at(moved).content;
    std::multiset<std::string> before = phone.files();
    MapEnvironment env;
    Result<uint32_t> done = copy_only ? copy_tree(phone, child, destination)
                                      : move_checked(phone, child, source, destination, env);

    std::multiset<std::string> after = phone.files();
    for (const std::string& file : before) KORVEL_FUZZ_CHECK(after.count(file) > 0);
    if (!done.ok() || phone.listings_lied) return 0;
    auto it = phone.objects.find(*done);
    KORVEL_FUZZ_CHECK(it != phone.objects.end());
    KORVEL_FUZZ_CHECK(it->second.parent == destination && it->second.name == child.name &&
                      it->second.is_dir == child.is_dir);
    KORVEL_FUZZ_CHECK(phone.tree(*done) == below);
    KORVEL_FUZZ_CHECK(it->second.content == content);
    if (!copy_only && destination != source)
        for (uint32_t k : phone.kids(source)) KORVEL_FUZZ_CHECK(k != moved);
    return 0;
}
