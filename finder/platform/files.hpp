// File operations of the extension, each reporting only whether it worked:
// the extension never shows a file system error, it falls back or reports
// its own error instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fp {

// Writes `bytes` as the whole content of `path` (mode 0600) through an
// AtomicFile: a reader sees the old file or the whole new one, never a part.
// Concurrent writes of one target each use their own temporary file; the
// last rename wins. The temporary file is removed when anything fails.
bool writeAtomically(const std::string& path, std::string_view bytes);

// The whole content of a regular file (symlinks followed), or none. Anything
// else (a folder, FIFO, socket or device) is none at once: opening it never
// waits for a writer.
std::optional<std::string> readFile(const std::string& path);

// Removes a file (not a folder); false when there was none or it stayed.
bool removeFile(const std::string& path);

// Creates `path` and any missing folders above it, new ones with mode 0700.
// Errors, an existing folder among them, are not reported.
void createFolders(const std::string& path);

// Copies the regular file at `from` to the new file `to` (mode 0600), which
// must not exist yet. A failed copy leaves no file at `to`; a `from` that is
// not a regular file fails at once, as for `readFile`.
bool copyFile(const std::string& from, const std::string& to);

// The size of the regular file at `path` (symlinks followed), or none.
std::optional<int64_t> fileSize(const std::string& path);

// `path` with every symlink, "." and ".." resolved, when it exists.
std::optional<std::string> resolvedPath(const std::string& path);

}  // namespace fp
