// Where the explorer puts phone files on this computer: the folder the file
// panels start in, the cache of opened files, and the rules that keep names
// taken from the phone inside the folder they are meant for.
//
// Every check here runs before anything touches the disk, so a refused name
// leaves no folder and no file behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/env.hpp"
#include "lib/error.hpp"

namespace korvel {

// "Downloads" inside $HOME; "." (the working folder) when HOME is unset. An
// empty HOME gives the relative "Downloads". Read anew at every call.
std::string dirs_downloads(
    const korvel_core::Environment& env = korvel_core::Environment::process());

// "Library/Caches/Pelliot" inside $HOME; "Pelliot" inside `temp_root` when
// HOME is unset or empty (a relative cache would land wherever the program
// was started from).
std::string cache_dir(const korvel_core::Environment& env, const std::string& temp_root);
// The same for this process: its environment and user_temp_dir().
std::string cache_dir();

// `phone_path` below `folder`, with every leading "/" dropped first: joining
// an absolute path would replace the folder instead of going below it. Fails
// for a path with a ".." component, a NUL byte, a last component that is "."
// or empty ("a/." and "a/" name a folder, not a file in it), or nothing left
// to name.
korvel_core::Result<std::string> path_below(const std::string& folder,
                                            const std::string& phone_path);

// The cache file of the phone entry at `phone_path`:
// /sdcard/DCIM/a.jpg -> {cache}/sdcard/DCIM/a.jpg. Fails as `path_below`.
korvel_core::Result<std::string> cache_file(const std::string& cache,
                                            const std::string& phone_path);

// `name` inside `folder`, for a download. Fails for "", ".", "..", and for a
// name holding "/" or NUL: a phone's name must never pick another folder.
korvel_core::Result<std::string> download_destination(const std::string& folder,
                                                      const std::string& name);

// Whether the cached copy at `local` may be opened without pulling again: a
// regular file (not a folder, not a link) whose length is `size`, and `size`
// is not 0; when the phone gave the entry a modified time, the copy's must be
// that time too (see stamp_modified), since a file edited on the phone can
// keep its length. An empty entry may be a file the phone has not finished
// writing, so it is always fetched again.
bool cached_copy_reusable(const std::string& local, uint64_t size,
                          std::optional<int64_t> modified = std::nullopt);

// Gives the file at `local` the phone's modified time (seconds since 1970
// UTC), which cached_copy_reusable compares. Errors are the system's text.
korvel_core::Status stamp_modified(const std::string& local, int64_t modified);

}  // namespace korvel
