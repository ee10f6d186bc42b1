// The explorer's modal dialogs: two panels that pick one existing file or
// folder, and an alert with the buttons "OK" and "Cancel". Each call is made
// on the main thread from inside an input handler and returns when the user
// has answered; meanwhile the window keeps its timers, and clicks and keys
// made at it are dropped, never replayed once the dialog is gone.
#pragma once

#include <optional>
#include <string>

namespace korvel {

enum class AlertAnswer { Ok, Cancel };

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // Lets the user pick one existing file. `message` is the panel's message
    // line, `start_folder` the folder it opens in (relative to the working
    // folder when not absolute). The chosen file's absolute path, or none
    // when the panel was closed without a choice or could not be shown.
    virtual std::optional<std::string> choose_file(const std::string& message,
                                                   const std::string& start_folder) = 0;

    // The same for one folder.
    virtual std::optional<std::string> choose_folder(const std::string& message,
                                                     const std::string& start_folder) = 0;

    // An informational alert with `message`, `informative` text below it and
    // the buttons "OK" and "Cancel". Anything but a press of "OK" (Escape,
    // closing it, an alert that could not be shown) is Cancel.
    virtual AlertAnswer alert(const std::string& message, const std::string& informative) = 0;

    // When the last dialog could not be shown or gave no usable answer (as
    // opposed to a user's Cancel): a sentence that says so and why, for the
    // status line. Taking it clears it.
    virtual std::optional<std::string> take_failure() { return std::nullopt; }
};

}  // namespace korvel
