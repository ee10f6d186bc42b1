// The app-group container: the one folder the extension shares with the
// device host agent. Asked for anew on every use, so a container that goes
// away or appears while the extension runs is seen at once.
//
// The folder is $KORVEL_GROUP_CONTAINER when that is set, else
// $XDG_DATA_HOME/dev.korvel, else ~/.local/share/dev.korvel. It is created
// with mode 0700 when missing, and used only when it is a real folder (not a
// symlink) owned by us with no group or other permission bits: requests and
// the files the agent prepares pass through it, so nobody else may read or
// plant them. When it is not usable, there is no container, and every
// operation that needs one fails at once without writing anything.
#pragma once

#include <optional>
#include <string>

#include "lib/env.hpp"

namespace fp {

class AppGroup {
  public:
    virtual ~AppGroup() = default;
    // The container's absolute path without a trailing slash, or none.
    virtual std::optional<std::string> container() const = 0;
};

class EnvironmentAppGroup final : public AppGroup {
  public:
    // `env` must outlive the object.
    EnvironmentAppGroup(const korvel_core::Environment& env, unsigned uid);
    std::optional<std::string> container() const override;

  private:
    const korvel_core::Environment& env_;
    unsigned uid_;
};

// The process environment's container, for the user running the process.
AppGroup& processAppGroup();

}  // namespace fp
