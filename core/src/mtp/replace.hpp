// Putting a file on the phone under its name, replacing the file there, and
// mending what a cut left beside it. The real name only ever shows a whole
// file, as far as the phone lets us, and some name always holds a whole
// copy: of the earlier file until the new one is whole on the phone, of the
// new one after.
//
// Hidden names beside the file NAME in its folder, one meaning each. Every
// placement draws a token of its own (TOKEN, 16 hex digits) and writes only
// names that no object of the folder holds when it draws it: nothing is ever
// sent or renamed onto an object that is there, the whole copy an earlier
// cut left under a hidden name included.
//
//   ".korvel.upload.TOKEN.NAME"  the new copy while it is sent and checked,
//                                on a phone that takes renames; it then takes
//                                NAME by a rename. Never the only whole copy
//                                of anything.
//   ".korvel.old.TOKEN.NAME"     the earlier copy, set aside by a rename
//                                while the checked new copy takes NAME by a
//                                rename. A file gets NAME only by that rename
//                                or by the earlier copy's own rename back, so
//                                beside this NAME is absent or holds a whole
//                                copy.
//   ".korvel.new.TOKEN.NAME"     on a phone that refuses renames: the new
//                                copy, sent and checked, then standing in
//                                while the earlier copy is deleted and the
//                                file is sent again under NAME. Beside it NAME
//                                may be whole, partial or absent. Sent while
//                                NAME is absent only beside another whole
//                                hidden copy of NAME, which goes only once
//                                NAME holds a checked copy.
//
// Where ".NAME" would take the name past the PTP_STRING_MAX_UNITS a PTP
// string holds, "#DIGEST" stands for it (16 hex digits of a digest of NAME):
// ".korvel.old.TOKEN#DIGEST". Such a copy is known by a name in its folder
// with that digest; while no object holds NAME its name is not known.
//
// Earlier versions wrote ".korvel-upload-NAME", ".korvel-old-NAME",
// ".korvel-new-NAME" and ".korvel-kept-NAME" (a new copy, either meaning of
// it); they are read with the meanings above, never written.
//
// What the first listing of a folder in a session finds and does, for each
// NAME that hidden copies stand for. Only files count: a folder named like
// any of these is not ours and stays as it is, and a folder named NAME holds
// no copy of NAME. What happens to a copy depends on every copy of its NAME
// listed, never on the order they are listed in. "Renamed back" means: when
// the phone takes the rename (a phone known to refuse renames is not
// asked); otherwise the copy stays listed under its hidden name.
//
//   found                                what it can be          listing
//   upload copy                          partial; or whole,      deleted
//                                        with the old copy whole
//   old copy, a file NAME                NAME holds the new copy deleted
//   one old copy, nothing named NAME     cut before the new copy renamed back
//                                        took the name
//   two old copies, nothing named NAME   both whole, which one   all stay listed
//                                        is later is not known
//   new copy, a file NAME                either may be partial:  both stay listed
//                                        no listing can tell
//   new copy beside an old copy          partial, the old copy   stays listed
//                                        whole
//   one new copy, nothing named NAME,    whole: the earlier copy renamed back
//     no old copy                        already deleted
//   two new copies, nothing named NAME   one may be partial      all stay listed
//   old or new copy, a folder NAME       not ours to judge       stays listed
//   old or new copy whose NAME is not    whole or not            stays listed
//     known (digest form, nothing named
//     NAME)
//
// A hidden copy is deleted only when NAME is known to hold a whole copy of
// what it stands for: an old copy by the rule above, and any hidden copy of
// NAME by the upload that put a checked copy under NAME. Before anything is
// set aside, deleted or replaced, the phone confirms, in that operation, that
// the object still holds the name it is taken for in that folder; when it
// does not, the placement plans again from a fresh listing. A phone that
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
#include "mtp/platform.hpp"

namespace korvel_core::mtp {

// Kept is read only: an earlier version's name for a new copy.
enum class HiddenKind { Upload, Old, New, Kept };

// Hex digits of a token and of a name's digest.
inline constexpr size_t HIDDEN_HEX_DIGITS = 16;
// How often a placement draws a token before it gives up on finding hidden
// names that no object of the folder holds.
inline constexpr int TOKEN_DRAWS = 8;

// A hidden copy, as its name tells it.
struct HiddenCopy {
    HiddenKind kind;
    // The real name it stands for; empty in the digest form.
    std::string of;
    // The digest form's 16 hex digits; empty otherwise.
    std::string digest;
    // Empty in earlier versions' names.
    std::string token;

    bool stands_for(const std::string& name) const;
};

// A fresh token: from `platform.upload_tokens` when set, else random, and
// different for every call in this process.
std::string upload_token(const Platform& platform);
// The hidden name of `kind` (not Kept) for `name` with `token`, in the
// digest form where the long one would not fit in a PTP string.
std::string hidden_name(HiddenKind kind, const std::string& token, const std::string& name);
// None for any name that is not a hidden copy's (a prefix alone is not).
std::optional<HiddenCopy> hidden_copy(const std::string& object_name);

// Mends, by the table above, what cut uploads left among `kids` (the listing
// of `folder`), which then holds what is there afterwards. Once per folder
// and session: leftovers come from cuts, and a cut ends the session; what a
// failed call leaves stays listed until the next session looks.
void tidy_leftovers(Objects objects, uint32_t folder, std::vector<Child>& kids);
// The tidy of `kids`, as the phone just listed `folder`, which then become
// the folder's kept children, unless a change the tidy sent failed: the
// folder is then listed anew when next needed.
void tidy_and_keep(Objects objects, uint32_t folder, std::vector<Child>& kids);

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
    std::vector<Child> stale;
    // The context of the error for a copy that arrived incomplete.
    std::string incomplete;
    // Whether one of the hidden copies may be the only whole copy of the file
    // (an old or new copy): nothing partial may then go straight under the
    // name, which a listing would take for the whole new copy.
    bool whole_copy_hidden = false;
};

// The placement of `local` as `name` among `kids`, the listing of `parent`:
// the file it replaces and the hidden copies of the name, leaving out those
// of `own_token`. Refuses to replace a folder.
Result<Placement> plan_placement(const std::vector<Child>& kids, uint32_t parent,
                                 const std::string& name, const std::string& local, uint64_t size,
                                 const std::string& own_token = "");

// The new object's handle. A failure leaves the earlier file under its name,
// or a whole copy under a hidden name (see the table above).
Result<uint32_t> place_file(Objects objects, const Placement& placement);
// A push: the folder's kept listing (listed and mended when this session has
// not looked at it yet), the plan, the placement.
Result<uint32_t> place_upload(Objects objects, uint32_t parent, const std::string& name,
                              const std::string& local, uint64_t size);

}  // namespace korvel_core::mtp
