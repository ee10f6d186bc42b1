// The device host agent's signal files, one per phone in each of "rpc/events",
// "rpc/recheck" and "rpc/refresh", named by the phone's serial. Only a change
// of their text matters, never its meaning. A file that cannot be read (none
// there, not UTF-8, no container, or a serial that cannot be a file name)
// gives the reader's fallback, so a file's disappearance is itself a change.
#pragma once

#include <optional>
#include <string>

namespace korvel_finder {

// A serial names a file only when it is not empty, "." or ".." and holds no
// "/" or NUL: anything else could reach outside its folder.
bool isSafeFileName(const std::string& serial);

namespace PhoneEvents {
// The token trimmed of white space and line breaks; none when unreadable (the
// agent has no source of phone events).
std::optional<std::string> read(const std::string& serial);
}  // namespace PhoneEvents

namespace Recheck {
// The token exactly as stored; empty when unreadable.
std::string read(const std::string& serial);
}  // namespace Recheck

namespace RefreshEpoch {
// The epoch trimmed of white space and line breaks; empty when unreadable.
std::string read(const std::string& serial);
}  // namespace RefreshEpoch

}  // namespace korvel_finder
