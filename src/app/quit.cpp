// The question before quitting while work runs.
#include "src/app/inner.hpp"
#include "src/app/status_text.hpp"

namespace korvel {

bool Inner::confirm_quit() {
    const AlertAnswer answer = dialogs->alert("Quit", status_text::quit_question(status.running()));
    if (answer == AlertAnswer::Ok) return true;
    // A question that could not be asked is no answer: the user did ask to
    // close, and quitting still cleans up after the work it stops.
    if (auto why = dialogs->take_failure()) {
        status_text::write_error_line(error_fd, status_text::error(*why));
        return true;
    }
    return false;
}

}  // namespace korvel
