// Dialogs shown by zenity, a child process that draws GTK dialogs.
//
// Names from the phone reach zenity's command line, so every option is one
// argument in "--opt=value" form (a name such as "--help" stays a value) and
// texts are shown with --no-markup (a name such as "<b>x</b>" stays text).
// The panel's message line becomes the dialog's title. zenity runs with
// standard input from /dev/null; its standard output is the answer and its
// standard error (GTK's warnings) is captured and dropped, never mixed into
// ours. While it runs, the caller waits in the toolkit's nested run loop (see
// `ModalWait`), so timers keep firing and the window keeps its contents.
//
// Only exit status 0 with output that starts with "/" is a chosen path (one
// trailing newline dropped; the rest of the name is kept byte for byte). Any
// other end (Cancel, Escape, a missing zenity, a crash, "(null)") is no choice,
// and one line "korvel: ..." on standard error says what happened; every end
// but the user's Cancel is also kept for `take_failure`.
//
// What it does:
// - a panel that picks one existing file, one that picks one existing
//   folder, and the alert with "OK" and "Cancel";
// - each modal for the explorer's window once its X window id is known;
// - zenity found on $PATH (else /usr/local/bin:/usr/bin:/bin).
// What it does not do:
// - no save panel, no filters, no choice of several files;
// - no sheet on the explorer's window: the dialog is a window of its own,
//   which the window manager keeps above ours;
// - without zenity there is no dialog at all: a panel is no choice and an
//   alert is Cancel, each with its "korvel:" line, and `take_failure` says
//   so for the status line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/env.hpp"
#include "lib/process.hpp"
#include "src/platform/dialogs.hpp"

namespace korvel {

enum class PanelKind { File, Folder };

// zenity's arguments for a panel. `start_folder` is given as is; the
// dialogs pass it absolute and ending in "/", so zenity opens inside it.
// `window`: the X window the dialog is modal for, when known.
std::vector<std::string> zenity_panel_args(PanelKind kind, const std::string& message,
                                           const std::string& start_folder,
                                           std::optional<unsigned long> window);

// zenity's arguments for the alert.
std::vector<std::string> zenity_alert_args(const std::string& message,
                                           const std::string& informative,
                                           std::optional<unsigned long> window);

// The path chosen in a panel whose zenity run ended as `run`; otherwise an
// error that says why there is none (for the "korvel: " line).
korvel_core::Result<std::string> panel_choice(
    const korvel_core::Result<korvel_core::ProcessOutput>& run);

// OK when the alert's zenity run ended with status 0; otherwise an error that
// says why the answer counts as Cancel.
korvel_core::Status alert_choice(const korvel_core::Result<korvel_core::ProcessOutput>& run);

class ZenityDialogs final : public Dialogs {
  public:
    // The X window id of the explorer's window, or none before it exists.
    using WindowId = std::function<std::optional<unsigned long>()>;
    // Waits until `done` answers true, pumping the toolkit's nested run loop
    // (quenta::run_nested_until in the program). It may return early, before
    // `done` holds (no run loop, or the window was closed); the dialogs then
    // wait for zenity without the loop. Empty: always wait without it.
    using ModalWait = std::function<void(const std::function<bool()>& done)>;
    // Receives each complete diagnostic line, "korvel: ...\n".
    using Complaint = std::function<void(const std::string& line)>;

    // `env` is read at every dialog for PATH (where zenity is found; the
    // child gets the same PATH).
    explicit ZenityDialogs(
        WindowId window, ModalWait wait = {},
        korvel_core::ProcessRunner& runner = korvel_core::ProcessRunner::system(),
        const korvel_core::Environment& env = korvel_core::Environment::process(),
        Complaint complain = {});

    std::optional<std::string> choose_file(const std::string& message,
                                           const std::string& start_folder) override;
    std::optional<std::string> choose_folder(const std::string& message,
                                             const std::string& start_folder) override;
    AlertAnswer alert(const std::string& message, const std::string& informative) override;
    // "couldn't show the dialog “{message}”: {why}".
    std::optional<std::string> take_failure() override;

  private:
    std::optional<std::string> choose(PanelKind kind, const std::string& message,
                                      const std::string& start_folder);
    // Runs zenity on a helper thread while the main thread waits in the
    // nested run loop.
    korvel_core::Result<korvel_core::ProcessOutput> run_zenity(
        const std::vector<std::string>& args);
    // Tells why the dialog `message` gave no answer; `cancelled` when the user
    // said so, otherwise the dialog failed.
    void complain(const std::string& message, const korvel_core::Error& why, bool cancelled);

    WindowId window_;
    ModalWait wait_;
    korvel_core::ProcessRunner& runner_;
    const korvel_core::Environment& env_;
    Complaint complain_;
    std::optional<std::string> failure_;
};

}  // namespace korvel
