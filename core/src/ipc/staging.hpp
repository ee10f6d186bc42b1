// Staging files: file contents never travel over the agent's socket. A
// download is written by the agent (or the in-process executor) into a staging
// file beside the socket and then moved into place; an upload is copied into
// one first. Staging names are "korvel-transfer-{pid}-{n}", n from one
// process-wide counter, so names are unique within and between processes.
#pragma once

#include <string>

#include "lib/error.hpp"

namespace korvel_core::ipc {

// The next staging name beside `socket_path` (in its folder, "/tmp" when it
// has none). Every call takes a new number.
std::string staging_path(const std::string& socket_path);

// Creates an empty staging file beside `socket_path` that nobody else can
// open (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and gives its path. A name that
// is taken already, left behind by an earlier process with our pid, is
// skipped, never reused. Errors name the folder ("create a transfer file in
// {folder}: {system error}"), never the staging name.
Result<std::string> create_staging_file(const std::string& socket_path);

// Moves `from` to `to`, replacing `to`. A rename when both lie on one file
// system; otherwise a copy through an AtomicFile, so a failed copy never
// leaves a partial `to`. Errors name the failed call and `to` ("write {to}:
// No space left on device"); `from` is a staging file, called "the transfer
// file for {to}".
Status move_file(const std::string& from, const std::string& to);

// Copies the file at `from` into a new private staging file `to`. Errors name
// the failed call and `from` ("open {from}: Permission denied", "write the
// transfer file for {from}: No space left on device").
Status copy_to_staging(const std::string& from, const std::string& to);

}  // namespace korvel_core::ipc
