// Applying worker results, connecting to a phone and moving between folders.
#include <chrono>
#include <type_traits>
#include <variant>

#include "src/app/inner.hpp"
#include "src/app/status_text.hpp"
#include "src/files/plain_reason.hpp"

namespace korvel {

namespace text = status_text;

Inner::Inner(Sender<BackendMsg> sender, const ExplorerDeps& deps)
    : tx(std::move(sender)),
      status(text::kStarting),
      adb(deps.adb),
      mtp(deps.mtp),
      wake(std::make_shared<std::atomic<bool>>(false)),
      clock(deps.clock),
      watch_interval(deps.watch_interval),
      start_worker(deps.start_worker),
      error_fd(deps.error_fd),
      dialogs(deps.dialogs),
      launcher(deps.launcher),
      env(deps.env),
      temp_dir(deps.temp_dir) {}

bool deliver(const Sender<BackendMsg>& tx, std::atomic<bool>& wake, BackendMsg msg) {
    if (!tx.send(std::move(msg))) return false;
    wake.store(true);
    return true;
}

void Inner::operation_failed(std::string line, const std::string& detail) {
    std::string why(reason_in(line, detail));
    if (quitting) {
        // Quitting stopped the work: what the stopped tool said on its way
        // out (adb killed reads as a phone gone) is not why. The chain on
        // the next line still says all it did.
        const std::size_t what = why.empty() ? line.size() : line.size() - why.size() - 2;  // ": "
        line = text::stopped_on_quit(line.substr(0, what));
        why = text::kStoppedOnQuit;
    }
    text::write_error_line(error_fd, line, detail);
    status.show_failure(std::move(line), why);
}

void Inner::listing_failed(const std::string& folder, const std::string& chain) {
    const std::string why = plain_reason(chain);
    std::string line = text::couldnt_open(folder, why);
    text::write_error_line(error_fd, line, chain);
    status.show_listing_failure(std::move(line), why);
}

void Inner::check_listing_deadline() {
    if (!status.awaits_listing() || !listing_deadline || clock->now() < *listing_deadline) return;
    // The worker stays blocked on the phone; its answer, should it come, is
    // no longer awaited and is dropped.
    status.listings_abandoned();
    listing_deadline.reset();
    entries.clear();
    list_state = ListState::Failed;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kListingTimeout);
    listing_failed(path, text::no_answer(static_cast<long>(seconds.count())));
}

void Inner::handle_msg(BackendMsg msg) {
    std::visit(
        [this](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, BackendMsg::Devices>) {
                status.scan_ended();
                conns = std::move(m.conns);
                if (conns.empty()) {
                    // The folder on screen stays, so the user still sees what
                    // was there; only the connection is dropped.
                    backend = nullptr;
                    serial.reset();
                    picker_open = false;
                    picker_requested = false;
                    status.show(text::kNoDevices);
                } else if (conns.size() == 1 && !picker_requested) {
                    connect(conns.front());
                } else {
                    picker_open = true;
                    picker_stage2 = false;
                    chosen.reset();
                    status.show(text::choose_device(device_groups().size()));
                }
            } else if constexpr (std::is_same_v<M, BackendMsg::Listing>) {
                // The user has moved on, to another folder or another phone.
                if (m.connection != connection) return;
                const bool enters_link = link_probe && m.path == *link_probe && !m.error;
                if (enters_link) {
                    status.operation_ended(link_operation);
                    status.listings_abandoned();
                    path = std::move(*link_probe);
                    link_probe.reset();
                } else if (m.path != path || !status.listing_ended()) {
                    // Another folder's, or one given up as overdue.
                    return;
                }
                if (m.error) {
                    entries.clear();
                    list_state = ListState::Failed;
                    listing_failed(m.path, *m.error);
                } else {
                    korvel_core::sort_entries(m.entries);
                    entries = std::move(m.entries);
                    list_state = ListState::Listed;
                    selection.reset();
                    scroll = 0.0f;
                    status.show(text::items(entries.size()));
                }
            } else if constexpr (std::is_same_v<M, BackendMsg::Changed>) {
                if (serial == m.serial && !status.busy() && !picker_open) refresh();
            } else if constexpr (std::is_same_v<M, BackendMsg::Finished>) {
                if (link_probe && m.operation != 0 && m.operation == link_operation)
                    link_probe.reset();
                // A result of a phone left behind names that phone: its file
                // may have a namesake on the phone shown now.
                std::optional<std::string> elsewhere = status.operation_ended(m.operation);
                std::string line = elsewhere ? on_phone(*elsewhere, m.text) : std::move(m.text);
                if (m.failed) {
                    operation_failed(std::move(line), m.detail);
                } else {
                    status.show_result(std::move(line));
                }
                // The relisting runs beside the kept result; its folder is
                // this phone's only when the operation was made on it.
                if (m.connection == connection && m.relist && *m.relist == path)
                    spawn_list(*m.relist);
            }
        },
        std::move(msg.msg));
}

void Inner::connect(Conn conn) {
    backend = std::move(conn.backend);
    serial = std::move(conn.serial);
    device_name = std::move(conn.name);
    protocol = conn.label;
    ++connection;
    status.phone_changed(connection);
    picker_open = false;
    picker_requested = false;
    picker_stage2 = false;
    chosen.reset();
    watch_phone_changes();
    navigate_to("/sdcard");
}

void Inner::navigate_to(std::string folder) {
    selection.reset();
    scroll = 0.0f;
    // The rows belong to the folder they were listed from: until the new
    // listing arrives there are none to click, open or delete.
    entries.clear();
    list_state = ListState::Awaited;
    // Answers for the folder left are no longer awaited. A link being opened
    // is given up too: its operation still ends when its worker reports.
    status.listings_abandoned();
    link_probe.reset();
    path = folder;
    spawn_list(std::move(folder));
}

void Inner::go_up() {
    if (path == "/") return;
    navigate_to(korvel_core::parent_path(path));
}

void Inner::refresh() {
    spawn_list(path);
}

void Inner::open_selected() {
    if (!selection || *selection >= entries.size()) return;
    const Entry entry = entries[*selection];
    if (entry.is_dir()) {
        navigate_to(entry.path);
    } else if (entry.kind == korvel_core::EntryKind::Symlink) {
        open_link(entry);
    } else {
        open_file(entry);
    }
}

}  // namespace korvel
