/*
 * Every dialog goes through open, which records the call, clears any earlier failure, runs the
 * while_open check, and then takes the next scripted answer from the front of the queue. Each
 * public method keeps that answer only when the variant holds its own kind: index 0 for panels and
 * index 1 for alerts.
 */
#include "testing/explorer/scripted_dialogs.hpp"

namespace korvel_testing {

std::optional<ScriptedDialogs::Answer> ScriptedDialogs::open(DialogCall call) {
    calls_.push_back(call);
    // The failure is cleared on each dialog, so take_failure only ever reports the latest dialog's
    // failure.
    failure_.reset();
    if (while_open_) while_open_(call);
    if (answers_.empty()) return std::nullopt;
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    // A Failed answer is still returned. The caller sees the wrong index and treats it as a
    // cancel, while failure_ keeps the reason.
    if (auto* failed = std::get_if<Failed>(&answer)) failure_ = failed->why;
    return answer;
}

std::optional<std::string> ScriptedDialogs::choose_file(const std::string& message,
                                                        const std::string& start_folder) {
    auto answer = open({DialogCall::Kind::File, message, start_folder});
    // An alert answer, a Failed answer or an empty queue all give nullopt here.
    if (!answer || answer->index() != 0) return std::nullopt;
    return std::get<0>(*answer);
}

std::optional<std::string> ScriptedDialogs::choose_folder(const std::string& message,
                                                          const std::string& start_folder) {
    auto answer = open({DialogCall::Kind::Folder, message, start_folder});
    if (!answer || answer->index() != 0) return std::nullopt;
    return std::get<0>(*answer);
}

korvel::AlertAnswer ScriptedDialogs::alert(const std::string& message,
                                           const std::string& informative) {
    auto answer = open({DialogCall::Kind::Alert, message, informative});
    // Anything other than an alert answer, including an empty queue, counts as Cancel.
    if (!answer || answer->index() != 1) return korvel::AlertAnswer::Cancel;
    return std::get<1>(*answer);
}

}  // namespace korvel_testing
