// Handing files to the desktop: opening one in its default application, and
// showing one selected in the file manager.
#pragma once

#include <string>

#include "lib/error.hpp"

namespace korvel {

class Launcher {
  public:
    virtual ~Launcher() = default;

    // Opens the local file `path` in its default application and waits for
    // the opener to end. Fails only when the opener cannot be started (the
    // system's text); the opener's exit status is not looked at.
    virtual korvel_core::Status open(const std::string& path) = 0;

    // Shows the local file `path` selected in the file manager, and waits for
    // the request to be handed over. Every failure is ignored: the file is
    // there whether or not a file manager could show it.
    virtual void reveal(const std::string& path) = 0;
};

}  // namespace korvel
