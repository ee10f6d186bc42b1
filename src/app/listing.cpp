// Folder listings, each on a worker of its own.
#include "src/app/inner.hpp"
#include "src/app/status_text.hpp"

namespace korvel {

void Inner::spawn_list(std::string folder) {
    if (quitting) return;
    if (!connected()) {
        status.show(status_text::kNotConnected);
        return;
    }
    status.listing_started();
    listing_deadline = clock->now() + kListingTimeout;
    status.show(status_text::opening(folder));
    auto job = [tx = tx, wake = wake, serial = *serial, backend = backend, folder = folder,
                made_for = connection] {
        BackendMsg::Listing listing;
        listing.path = folder;
        listing.connection = made_for;
        auto listed = backend->list_dir(serial, folder);
        if (listed.ok()) {
            listing.entries = std::move(*listed);
        } else {
            // The whole chain: the error stream gets it, the status line its
            // reason.
            listing.error = listed.error().alt();
        }
        deliver(tx, *wake, BackendMsg{std::move(listing)});
    };
    auto describe = [&](const std::string& e) { return status_text::couldnt_open(folder, e); };
    if (start(std::move(job), describe)) return;
    status.listing_ended();
    if (list_state == ListState::Awaited) list_state = ListState::Failed;
}

}  // namespace korvel
