// The Launcher of freedesktop desktops.
//
// open: `xdg-open ABSOLUTE_PATH` (a path starting with "/" can never be taken
// for an option or a URL), with our standard output and error, waited for.
//
// reveal: when a session bus is known (DBUS_SESSION_BUS_ADDRESS is set), the
// file manager's org.freedesktop.FileManager1.ShowItems through `gdbus`,
// with the file as a percent-encoded file:// URI; otherwise `xdg-open` on
// the file's folder, which opens the folder without selecting the file.
#pragma once

#include <string>
#include <vector>

#include "lib/env.hpp"
#include "lib/process.hpp"
#include "src/platform/launcher.hpp"

namespace korvel {

// "file://" and the absolute path, every byte but A-Z a-z 0-9 - . _ ~ and "/"
// written as "%XX" (so quotes, spaces and commas cannot break the gdbus
// argument that carries it).
std::string file_uri(const std::string& absolute_path);

struct LaunchCommand {
    std::string program;  // looked up on PATH
    std::vector<std::string> args;
    bool operator==(const LaunchCommand&) const = default;
};

// The command that opens `path` (made absolute against the working folder).
LaunchCommand open_command(const std::string& path);
// The command that reveals `path` under `env`.
LaunchCommand reveal_command(const std::string& path, const korvel_core::Environment& env);

class XdgLauncher final : public Launcher {
  public:
    // `env` is read at every call: PATH (where the tools are found; the child
    // gets the same PATH) and DBUS_SESSION_BUS_ADDRESS.
    explicit XdgLauncher(korvel_core::ProcessRunner& runner = korvel_core::ProcessRunner::system(),
                         const korvel_core::Environment& env = korvel_core::Environment::process());

    korvel_core::Status open(const std::string& path) override;
    void reveal(const std::string& path) override;

  private:
    korvel_core::Result<korvel_core::ProcessOutput> run(const LaunchCommand& command,
                                                        bool own_output);

    korvel_core::ProcessRunner& runner_;
    const korvel_core::Environment& env_;
};

}  // namespace korvel
