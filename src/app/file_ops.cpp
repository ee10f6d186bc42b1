// The user's file operations on the connected phone. Each needs a connected
// phone first; without one it does nothing at all, not even a status. The
// dialog (where there is one) runs here, inside the click or key handler; the
// phone work runs on a worker.
#include "src/app/inner.hpp"
#include "src/app/status_text.hpp"
#include "src/files/local_paths.hpp"

namespace korvel {

void Inner::start_operation(OperationStart op) {
    const bool was_busy = busy;
    busy = true;
    status = std::move(op.status);
    auto job = [tx = tx, wake = wake, work = std::move(op.work)] {
        deliver(tx, *wake, BackendMsg{work()});
    };
    if (!start(std::move(job), status_text::error)) busy = was_busy;
}

// A Cancel changes nothing; a dialog that could not be shown says so in the
// status line. The dialogs have written their own line on standard error.
void Inner::show_dialog_failure() {
    if (auto why = dialogs->take_failure()) status = status_text::error(*why);
}

void Inner::make_folder() {
    auto phone = connected_phone(backend, serial);
    if (!phone) return;
    start_operation(start_make_folder(*phone, path));
}

void Inner::delete_selected() {
    if (!selection || *selection >= entries.size()) return;
    auto phone = connected_phone(backend, serial);
    if (!phone) return;
    // A copy: the alert runs a nested loop, and the entry must be the one the
    // user was asked about.
    const Entry entry = entries[*selection];
    auto op = start_delete(*dialogs, *phone, entry, path);
    if (!op) return show_dialog_failure();
    selection.reset();
    start_operation(std::move(*op));
}

void Inner::upload() {
    auto phone = connected_phone(backend, serial);
    if (!phone) return;
    auto op = start_upload(*dialogs, *phone, path, *env);
    if (!op) return show_dialog_failure();
    start_operation(std::move(*op));
}

void Inner::download(Entry entry) {
    auto phone = connected_phone(backend, serial);
    if (!phone) return;
    auto op = start_download(*dialogs, *phone, entry, launcher, *env);
    if (!op) return show_dialog_failure();
    start_operation(std::move(*op));
}

void Inner::open_file(Entry entry) {
    auto phone = connected_phone(backend, serial);
    if (!phone) return;
    start_operation(start_open_file(*phone, entry, launcher, cache_dir(*env, temp_dir())));
}

}  // namespace korvel
