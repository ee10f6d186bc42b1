// Which temporary files are still being written. A writer killed mid-write
// cannot remove its temporary file; whoever comes next removes it, and only
// it. The writer holds an advisory lock (flock) on its file for as long as it
// lives, and the kernel drops the lock however the writer ends. The process
// id in a temporary name cannot tell this: the writer may run in another PID
// namespace (a sandbox, a container) or on another machine sharing the
// folder, where that number names another process or none.
#pragma once

#include <span>
#include <string>

namespace korvel_core {

// Takes the lock that marks the file open at `fd` as in use, for as long as
// that open file stays open (its duplicates included). False only when
// another holds it: a sweep has it and is about to remove the file. A file
// system without such locks gives true; a sweep cannot lock there either, and
// so keeps every file.
bool mark_in_use(int fd);

// Removes `name` from the folder open at `folder_fd` when nobody marks it in
// use: a regular file of this user whose lock can be taken. Its `companions`
// (files whose life it stands for) go first, while the lock is held, each
// only if it is a regular file of this user. Gives whether `name` was
// removed.
bool remove_if_abandoned(int folder_fd, const std::string& name,
                         std::span<const std::string> companions = {});

}  // namespace korvel_core
