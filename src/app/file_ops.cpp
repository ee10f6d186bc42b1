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
    auto job = [tx = tx, wake = wake, work = std::move(op.work), made_for = connection] {
        BackendMsg::Finished finished = work();
        finished.connection = made_for;
        deliver(tx, *wake, BackendMsg{std::move(finished)});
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
    // The rows on screen are the folder's as far as the window knows it; a
    // file of the name that they show is not replaced without asking.
    auto op = start_upload(*dialogs, *phone, path, entries, *env);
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

void Inner::open_link(const Entry& link) {
    auto phone = connected_phone(backend, serial);
    if (!phone) {
        navigate_to(link.path);
        return;
    }
    // Whether a link leads to a folder shows only when it is listed, so the
    // worker tries that first; the folder on screen stays until it knows.
    link_probe = link.path;
    const bool was_busy = busy;
    busy = true;
    status = status_text::opening(link.path);
    auto job = [tx = tx, wake = wake, phone = *phone, link, made_for = connection,
                launcher = launcher, cache = cache_dir(*env, temp_dir())] {
        auto listed = phone.backend->list_dir(phone.serial, link.path);
        if (listed.ok()) {
            BackendMsg::Listing listing{link.path, made_for, std::move(*listed), std::nullopt};
            deliver(tx, *wake, BackendMsg{std::move(listing)});
            return;
        }
        BackendMsg::Finished opened =
            open_file_job(*phone.backend, phone.serial, link, cache, *launcher);
        opened.connection = made_for;
        deliver(tx, *wake, BackendMsg{std::move(opened)});
    };
    auto describe = [&](const std::string& e) { return status_text::couldnt_open(link.path, e); };
    if (start(std::move(job), describe)) return;
    busy = was_busy;
    link_probe.reset();
}

void Inner::open_file(Entry entry) {
    auto phone = connected_phone(backend, serial);
    if (!phone) return;
    start_operation(start_open_file(*phone, entry, launcher, cache_dir(*env, temp_dir())));
}

}  // namespace korvel
