// Putting a file on the phone under its name, replacing the file there, and
// mending what a cut left beside it. The real name only ever shows a whole
// file, as far as the phone lets us, and some name always holds a whole
// copy: of the earlier file until the new one is whole on the phone, of the
// new one after.
//
// Hidden names beside the file NAME in its folder, one meaning each:
//
//   ".korvel-upload-NAME"  the new copy while it is sent and checked, on a
//                          phone that takes renames; it then takes NAME by a
//                          rename. Never the only whole copy of anything.
//   ".korvel-old-NAME"     the earlier copy, set aside by a rename while the
//                          checked new copy takes NAME by a rename. A file
//                          gets NAME only by that rename or by the earlier
//                          copy's own rename back, so beside this NAME is
//                          absent or holds a whole copy.
//   ".korvel-new-NAME"     on a phone that refuses renames: the new copy,
//                          sent (beside the whole earlier NAME) and checked,
//                          then standing in while the earlier copy is
//                          deleted and the file is sent again under NAME.
//                          Beside it NAME may be whole, partial or absent.
//   ".korvel-kept-NAME"    written by earlier versions for both of the last
//                          two meanings; read, never written.
//
// What the first listing of a folder in a session finds and does. Only files
// count: a folder named like any of these is not ours and stays as it is,
// and a folder named NAME holds no copy of NAME. "Renamed back" means: when
// the phone takes the rename (a phone known to refuse renames is not asked);
// otherwise the copy stays listed under its hidden name.
//
//   found                               what it can be           listing
//   upload copy                         partial; or whole, with  deleted
//                                       the old copy whole
//   old copy, a file NAME               NAME holds the new copy  old copy deleted
//   old copy, nothing named NAME        cut before the new copy  renamed back
//                                       took the name
//   new or kept copy, a file NAME       either may be partial:   both stay listed
//                                       no listing can tell
//   new or kept copy, nothing named     whole; the earlier copy  renamed back
//     NAME                              already deleted
//   old, new or kept copy, a folder     not ours to judge        stays listed
//     NAME
//
// A hidden whole copy is deleted only when NAME is known to hold a whole copy
// of what it stands for: an old copy by the rule above, and any hidden copy
// of NAME by the upload that put a checked copy under NAME. A phone that
// refuses DeleteObject keeps them listed. On a phone that refuses renames a
// new file goes straight under its name: its partial object is deleted when
// the upload fails while the phone still answers, and stays when the phone
// is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "mtp/objects.hpp"

namespace korvel_core::mtp {

enum class HiddenKind { Upload, Old, New, Kept };

inline constexpr const char* UPLOAD_PREFIX = ".korvel-upload-";
inline constexpr const char* OLD_PREFIX = ".korvel-old-";
inline constexpr const char* NEW_PREFIX = ".korvel-new-";
inline constexpr const char* KEPT_PREFIX = ".korvel-kept-";

// A hidden copy's kind and the real name it stands for.
struct HiddenCopy {
    HiddenKind kind;
    std::string of;
};

std::string hidden_name(HiddenKind kind, const std::string& name);
// None for any name that is not a hidden copy's (a prefix alone is not).
std::optional<HiddenCopy> hidden_copy(const std::string& object_name);

// Mends, by the table above, what cut uploads left among `kids` (the listing
// of `folder`), which then holds what is there afterwards. Once per folder
// and session: leftovers come from cuts, and a cut ends the session; what a
// failed call leaves stays listed until the next session looks.
void tidy_leftovers(Objects objects, uint32_t folder, std::vector<Child>& kids);

// A local file to put on the phone as `name` in `parent`.
struct Placement {
    uint32_t parent = 0;
    std::string name;
    std::string local;
    uint64_t size = 0;
    // The file it replaces, from the folder's listing.
    std::optional<uint32_t> existing;
    // Hidden copies of `name` seen beside it: deleted once the phone holds
    // the new file under its name.
    std::vector<uint32_t> stale;
    // The context of the error for a copy that arrived incomplete.
    std::string incomplete;
    // Whether one of the hidden copies may be the only whole copy of the file
    // (an old, new or kept copy): nothing partial may then go straight under
    // the name, which a listing would take for the whole new copy.
    bool whole_copy_hidden = false;
};

// The new object's handle. A failure leaves the earlier file under its name,
// or a whole copy under a hidden name (see the table above).
Result<uint32_t> place_file(Objects objects, const Placement& placement);

}  // namespace korvel_core::mtp
