/*
 * Inspects the rig's container on disk: exists uses lstat, so a dangling symbolic link still
 * counts, and namesIn drops the dot entries, sorts the rest, and gives an empty list when the
 * folder cannot be opened.
 */
#include "testing/provider/provider_rig.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace korvel_testing {

bool ProviderRig::exists(const std::string& relative) const {
    struct stat st {};
    return ::lstat((container() + "/" + relative).c_str(), &st) == 0;
}

std::vector<std::string> ProviderRig::namesIn(const std::string& relative) const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir((container() + "/" + relative).c_str())) {
        while (dirent* d = ::readdir(dir)) {
            std::string name = d->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace korvel_testing
