// Where a fake phone keeps its files: in memory, or in a real folder on this
// machine. Paths are phone paths ("/sdcard/DCIM/a.jpg"); doubled and trailing
// slashes are dropped and ".." is refused, so a folder phone never reaches
// outside its root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/model.hpp"

namespace korvel_testing {

class BackendPhoneStore {
  public:
    virtual ~BackendPhoneStore() = default;

    // The entry at `path` itself (the root "/" is a folder).
    virtual korvel_core::Result<korvel_core::Entry> stat(const std::string& path) const = 0;
    // The children of a folder, sorted by name.
    virtual korvel_core::Result<std::vector<korvel_core::Entry>> list(
        const std::string& path) const = 0;
    virtual korvel_core::Result<std::string> read(const std::string& path) const = 0;
    // Creates or replaces a file; its folder must exist.
    virtual korvel_core::Status write(const std::string& path, std::string data,
                                      std::optional<int64_t> modified) = 0;
    // Removes a file, or a folder with everything below it.
    virtual korvel_core::Status remove(const std::string& path) = 0;
    // Creates one folder; its parent must exist and the name must be free.
    virtual korvel_core::Status make_dir(const std::string& path) = 0;
    // Moves a file or folder to a free name in an existing folder.
    virtual korvel_core::Status move(const std::string& from, const std::string& to) = 0;
};

std::unique_ptr<BackendPhoneStore> memory_store();
// Phone path P is `root` + P; `root` must exist.
std::unique_ptr<BackendPhoneStore> folder_store(std::string root);

// "/a//b/" -> "/a/b"; "" -> "/"; an error for a ".." component.
korvel_core::Result<std::string> normal_phone_path(const std::string& path);

}  // namespace korvel_testing
