// Phone paths as the explorer writes them (/sdcard/DCIM/Camera) and the form
// the MTP driver keys its path cache with. Android shows the first storage as
// /sdcard, while MTP starts at the storage root, so that first component is
// dropped: /sdcard/X and /X name the same object.
#pragma once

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

// A name as messages show it: “NAME”.
std::string quoted(const std::string& name);

}  // namespace korvel_core::mtp
