// Phone paths as the explorer writes them (/sdcard/DCIM/Camera) and the form
// the MTP driver keys its path cache with. Android shows the first storage as
// /sdcard, while MTP starts at the storage root, so that first component is
// dropped: /sdcard/X and /X name the same object.
#pragma once

#include <optional>
#include <string>

#include "lib/error.hpp"

namespace korvel_core::mtp {

// The empty text for the storage root, else "/" and the components. Slashes
// at both ends are trimmed and a first component that is exactly "sdcard" is
// removed; inner doubled slashes are kept.
std::string normalize(const std::string& path);

// The last component, after dropping trailing slashes; "invalid path {}" when
// there is none.
Result<std::string> file_name(const std::string& path);

// The hidden name a new copy is uploaded under, next to where it goes, until
// the phone confirms it complete: the real name only ever shows a whole file.
inline constexpr const char* UPLOAD_PREFIX = ".korvel-upload-";
std::string upload_name_for(const std::string& name);
// True for the name of such a copy. No upload runs while this process holds
// the phone, so one that is seen is left over from an upload that failed.
bool is_upload_leftover(const std::string& name);
// The hidden name of a whole copy kept while the real name changes hands:
// the earlier copy set aside while its replacement takes its name, or, on a
// phone that refuses renames, the checked new copy while the earlier one is
// deleted and the new one sent again under the name. Deleted last; given the
// real name back when that name never got a new copy. The real name only
// ever shows a whole file, and some name always does.
inline constexpr const char* KEPT_PREFIX = ".korvel-kept-";
std::string kept_name_for(const std::string& name);
// The real name a kept copy stands for; none for any other name.
std::optional<std::string> kept_copy_of(const std::string& name);

}  // namespace korvel_core::mtp
