// Folder listings, each on a worker of its own.
#include "src/app/inner.hpp"
#include "src/app/status_text.hpp"

namespace korvel {

void Inner::spawn_list(std::string folder) {
    if (!connected()) {
        listing_status(status_text::kNotConnected);
        return;
    }
    const bool was_busy = busy;
    busy = true;
    listing_status(status_text::opening(folder));
    auto job = [tx = tx, wake = wake, serial = *serial, backend = backend, folder = folder,
                made_for = connection] {
        BackendMsg::Listing listing;
        listing.path = folder;
        listing.connection = made_for;
        auto listed = backend->list_dir(serial, folder);
        if (listed.ok()) {
            listing.entries = std::move(*listed);
        } else {
            listing.error = listed.error().message();
        }
        deliver(tx, *wake, BackendMsg{std::move(listing)});
    };
    auto describe = [&](const std::string& e) { return status_text::couldnt_open(folder, e); };
    if (start(std::move(job), describe)) return;
    busy = was_busy;
    if (list_state == ListState::Awaited) list_state = ListState::Failed;
}

}  // namespace korvel
