// The simulated phone's side of downloads in parts, uploads, deletion,
// renames and moves, with the ways real phones differ: which partial-read
// operations they take and how much one answer carries, what they do with a
// name that already exists, and the many answers to MoveObject (a correct
// move, OK while nothing moved, OK after copying, a refusal, a move that
// shows only later). Uploads are read with a dataset decoder of their own and
// checked against the size the host declared; a DeleteObject of handle 0 or
// 0xFFFFFFFF is refused (the phone itself counts it as a violation).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/phone/sim_phone.hpp"

namespace korvel_testing {

// The operations served here that the phone's own codec has no name for.
namespace phone_ops {
inline constexpr uint16_t MOVE_OBJECT = 0x1019;
inline constexpr uint16_t GET_PARTIAL_OBJECT = 0x101B;
inline constexpr uint16_t GET_PARTIAL_OBJECT_64 = 0x95C1;
inline constexpr uint16_t SET_OBJECT_PROP_VALUE = 0x9804;
}  // namespace phone_ops

// A SendObjectInfo dataset, field by field.
struct ObjectInfoDataset {
    uint32_t storage = 0;
    uint16_t format = 0;
    uint16_t protection = 0;
    uint32_t compressed_size = 0;
    uint16_t thumb_format = 0;
    uint32_t thumb_size = 0, thumb_width = 0, thumb_height = 0;
    uint32_t image_width = 0, image_height = 0, image_depth = 0;
    uint32_t parent = 0;
    uint16_t association_type = 0;
    uint32_t association_desc = 0;
    uint32_t sequence = 0;
    std::string filename, capture_date, modification_date, keywords;
    // Set when a string lacks its terminating NUL, and the bytes left over
    // after the keywords.
    bool unterminated = false;
    size_t trailing = 0;
};

// None when the dataset is cut short.
std::optional<ObjectInfoDataset> decode_object_info(std::span<const uint8_t> bytes);

// What a phone does with a new object or a new name that another object of
// the folder holds. Overwrite (uploads only): the file there is written over
// from the first byte, as umtprd writes an upload into the file of that
// name; it is gone once the new object is made.
enum class DuplicateNames { Allow, Refuse, Overwrite };

enum class MoveAnswer {
    Correct,       // moves the object, keeping its handle
    NewHandle,     // moves it under a new handle
    NothingMoved,  // answers OK and leaves it where it was
    Copied,        // answers OK after copying it: now in both folders
    Refused,       // answers `move_refusal`
    Delayed,       // answers OK; the move happens `move_delay` commands later
};

struct PartialRead {
    uint16_t op = 0;
    uint32_t handle = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint64_t sent = 0;
};

// What the phone does, changeable between host calls (or in a command hook).
struct ChangeBehaviour {
    bool partial64 = true;  // GetPartialObject64 is answered
    bool partial32 = true;  // GetPartialObject is answered
    uint16_t partial_refusal = 0x2005;
    // Partial reads send at most this many bytes, for this many requests
    // (-1: all).
    std::optional<uint64_t> partial_at_most;
    int partial_short_times = -1;

    DuplicateNames upload_duplicates = DuplicateNames::Allow;
    // Response parameters of SendObjectInfo in place of the real ones.
    std::optional<std::vector<uint32_t>> object_info_reply;
    // SendObject keeps only this many bytes, answering OK all the same.
    std::optional<uint64_t> keep_at_most;

    DuplicateNames rename_duplicates = DuplicateNames::Allow;
    // Renames answered with this code, and nothing renamed: a phone that
    // keeps the names objects were made with.
    std::optional<uint16_t> rename_refusal;

    MoveAnswer move = MoveAnswer::Correct;
    uint16_t move_refusal = 0x2005;
    int move_delay = 0;
};

// What the phone saw.
struct ChangeRecord {
    std::vector<PartialRead> partial_reads;
    std::vector<ObjectInfoDataset> object_infos;
    std::vector<uint32_t> deleted;  // every object removed, folder contents too
    std::vector<uint32_t> delete_requests;
    int moves = 0;
    // Hash of what SendObject carried, per new object.
    std::map<uint32_t, uint64_t> upload_hashes;
};

// Installs the operations on `phone`; they stay installed as long as the
// phone lives.
class PhoneChanges {
  public:
    explicit PhoneChanges(SimPhone& phone);

    // Change or read only while no host call runs, or from a command hook.
    ChangeBehaviour& behaviour();
    const ChangeRecord& record() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Removes `handle` and everything below it; gives the handles removed.
std::vector<uint32_t> remove_tree(PhoneStore& store, uint32_t handle);

// The names of the objects directly in `folder` (ROOT_PARENT: the top level
// of `storage`), in store order.
std::vector<std::string> names_in(const PhoneStore& store, uint32_t folder,
                                  uint32_t storage = STORAGE_INTERNAL);

// The handle of the object named `name` directly in `folder`, or none.
std::optional<uint32_t> find_named(const PhoneStore& store, uint32_t folder,
                                   const std::string& name, uint32_t storage = STORAGE_INTERNAL);

}  // namespace korvel_testing
