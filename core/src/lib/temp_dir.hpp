// The per-user private folder that stands in for the macOS per-user temporary
// folder: ${TMPDIR:-/tmp}/korvel-<uid>, mode 0700. It holds the shared-device
// socket, staging files, move temp files and notification counters, so it must
// be ours alone: a real folder (not a symlink), owned by us, with no group or
// other permission bits. When it is not, a fresh mkdtemp folder is used.
#pragma once

#include <string>

#include "lib/env.hpp"

namespace korvel_core {

// Computed once per process; never fails (falls back to mkdtemp, and to
// ${TMPDIR:-/tmp} itself only if even that fails).
const std::string& user_temp_dir();

// The same decision for a given environment and uid, without caching (tests).
std::string resolve_user_temp_dir(const Environment& env, unsigned uid);

// Creates `path` with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600, and gives
// the open descriptor (or -1 with errno set).
int create_private_file(const std::string& path);

}  // namespace korvel_core
