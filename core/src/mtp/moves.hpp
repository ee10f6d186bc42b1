// Moving an object between folders. Phones answer MoveObject in every way:
// correctly, with OK while nothing moved, with OK after copying, or with a
// refusal. So a move is checked by listing both folders afterwards, and
// falls back to copying the object (a folder child by child) and deleting
// the source. The copying works against MoveOps, which an open phone provides
// through DeviceMoveOps and tests can script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/env.hpp"
#include "lib/error.hpp"
#include "mtp/datasets.hpp"
#include "mtp/objects.hpp"

namespace korvel_core::mtp {

// Deeper folder trees than this are not copied: a phone whose listings
// form a cycle would otherwise be copied for ever.
inline constexpr int MAX_COPY_DEPTH = 64;

class MoveOps {
  public:
    virtual ~MoveOps() = default;
    virtual Result<uint32_t> create_folder(uint32_t parent, const std::string& name) = 0;
    virtual Status delete_handle(uint32_t handle) = 0;
    virtual Result<std::vector<Child>> list_children(uint32_t folder) = 0;
    // Copies one file into `destination` under `name`; gives the new handle.
    virtual Result<uint32_t> copy_file_into(uint32_t source, uint32_t destination,
                                            const std::string& name) = 0;
    // Sends MoveObject; gives the phone's response code unchecked.
    virtual Result<uint16_t> move_raw(uint32_t handle, uint32_t destination) = 0;
};

// MoveOps on an open phone. The copy goes through a private file in the
// per-user temporary folder, which is removed whatever happens.
class DeviceMoveOps final : public MoveOps {
  public:
    explicit DeviceMoveOps(Objects objects) : objects_(objects) {}
    Result<uint32_t> create_folder(uint32_t parent, const std::string& name) override;
    Status delete_handle(uint32_t handle) override;
    Result<std::vector<Child>> list_children(uint32_t folder) override;
    Result<uint32_t> copy_file_into(uint32_t source, uint32_t destination,
                                    const std::string& name) override;
    Result<uint16_t> move_raw(uint32_t handle, uint32_t destination) override;

  private:
    Objects objects_;
};

// MoveObject's parent parameter: the storage root is sent as 0.
uint32_t move_parent_param(uint32_t parent);

// Moves `child` from `source` into `destination` and gives its handle there
// (which may be new). Refuses a name the destination already holds.
Result<uint32_t> move_checked(MoveOps& ops, const Child& child, uint32_t source,
                              uint32_t destination,
                              const Environment& env = Environment::process());

// Copies `child` (a folder with everything below it) into `destination`;
// gives the new handle. A folder that fails midway is deleted again.
Result<uint32_t> copy_tree(MoveOps& ops, const Child& child, uint32_t destination);

}  // namespace korvel_core::mtp
