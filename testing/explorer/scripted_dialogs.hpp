// Dialogs answered from a script, for headless tests of the explorer:
//
//     ScriptedDialogs dialogs;
//     dialogs.answer_panel("/home/u/a.jpg");    // the next panel's choice
//     dialogs.answer_alert(AlertAnswer::Cancel);
//     dialogs.while_open([&](const DialogCall&) { /* click at the window */ });
//
// Answers are used in order, whatever kind of dialog comes; a panel given an
// alert's answer (or the reverse), or a dialog with no answer left, counts
// as cancelled. Every dialog is recorded. Main thread only, like the real one.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/platform/dialogs.hpp"

namespace korvel_testing {

struct DialogCall {
    enum class Kind { File, Folder, Alert };
    Kind kind;
    std::string message;
    std::string detail;  // the start folder of a panel, the informative text of an alert
    bool operator==(const DialogCall&) const = default;
};

class ScriptedDialogs final : public korvel::Dialogs {
  public:
    // none: the panel is closed without a choice.
    void answer_panel(std::optional<std::string> path) { answers_.push_back(std::move(path)); }
    void answer_alert(korvel::AlertAnswer answer) { answers_.push_back(answer); }
    // The next dialog cannot be shown; `take_failure` then gives `why`.
    void fail_next(std::string why) { answers_.push_back(Failed{std::move(why)}); }
    // Runs inside every dialog, before it answers: the moment the user could
    // still click at the window underneath.
    void while_open(std::function<void(const DialogCall&)> check) {
        while_open_ = std::move(check);
    }

    const std::vector<DialogCall>& calls() const { return calls_; }

    std::optional<std::string> choose_file(const std::string& message,
                                           const std::string& start_folder) override;
    std::optional<std::string> choose_folder(const std::string& message,
                                             const std::string& start_folder) override;
    korvel::AlertAnswer alert(const std::string& message, const std::string& informative) override;
    std::optional<std::string> take_failure() override { return std::exchange(failure_, {}); }

  private:
    struct Failed {
        std::string why;
    };
    using Answer = std::variant<std::optional<std::string>, korvel::AlertAnswer, Failed>;
    std::optional<Answer> open(DialogCall call);

    std::deque<Answer> answers_;
    std::vector<DialogCall> calls_;
    std::function<void(const DialogCall&)> while_open_;
    std::optional<std::string> failure_;
};

}  // namespace korvel_testing
