/*
 * Works out the app-group folder from the environment on each call, creates it and its parents
 * when missing, and returns it only after checking what is there. The first source that is present
 * wins: a non-empty override, then the XDG data folder, then HOME. An override that is set but
 * relative gives none rather than falling back.
 */
#include "finder/platform/container.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "finder/platform/files.hpp"

namespace fp {
namespace {

// The reverse-domain identifier of the product, shared with the agent.
constexpr const char* kGroupFolder = "dev.korvel";

std::optional<std::string> absolute(const std::optional<std::string>& value) {
    // Empty or relative values give none; trailing slashes are dropped, so "/home/u//" becomes
    // "/home/u" while "/" stays.
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    std::string path = *value;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

EnvironmentAppGroup::EnvironmentAppGroup(const korvel_core::Environment& env, unsigned uid)
    : env_(env), uid_(uid) {}

std::optional<std::string> EnvironmentAppGroup::container() const {
    std::optional<std::string> path;
    std::optional<std::string> over = env_.get("KORVEL_GROUP_CONTAINER");
    if (over && !over->empty()) {
        // A relative override would move with the working folder; refuse it.
        path = absolute(over);
        if (!path) return std::nullopt;
    } else if (auto data = absolute(env_.get("XDG_DATA_HOME"))) {
        path = *data + "/" + kGroupFolder;
    } else if (auto home = absolute(env_.get("HOME"))) {
        // A HOME of "/" gives "/.local/share/dev.korvel" rather than a doubled slash.
        path = (*home == "/" ? std::string() : *home) + "/.local/share/" + kGroupFolder;
    } else {
        return std::nullopt;
    }

    size_t slash = path->rfind('/');
    if (slash > 0) createFolders(path->substr(0, slash));
    ::mkdir(path->c_str(), 0700);  // an existing folder is checked below like a new one

    struct stat st {};
    // The mkdir result is ignored; lstat, which does not follow a symlink, decides on whatever is
    // there now.
    if (::lstat(path->c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid_ || (st.st_mode & 077) != 0) return std::nullopt;
    return path;
}

AppGroup& processAppGroup() {
    static EnvironmentAppGroup* group =
        new EnvironmentAppGroup(korvel_core::Environment::process(), ::geteuid());
    return *group;
}

}  // namespace fp
