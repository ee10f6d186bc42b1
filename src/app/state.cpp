// Applying worker results, connecting to a phone and moving between folders.
#include <type_traits>
#include <variant>

#include "src/app/inner.hpp"
#include "src/app/status_text.hpp"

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

void Inner::fail_status(std::string line) {
    status = std::move(line);
    text::write_error_line(error_fd, status);
}

void Inner::listing_status(std::string line) {
    if (!keep_status) status = std::move(line);
}

void Inner::handle_msg(BackendMsg msg) {
    std::visit(
        [this](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, BackendMsg::Devices>) {
                busy = false;
                conns = std::move(m.conns);
                if (conns.empty()) {
                    // The folder on screen stays, so the user still sees what
                    // was there; only the connection is dropped.
                    backend = nullptr;
                    serial.reset();
                    picker_open = false;
                    picker_requested = false;
                    status = text::kNoDevices;
                } else if (conns.size() == 1 && !picker_requested) {
                    connect(conns.front());
                } else {
                    picker_open = true;
                    picker_stage2 = false;
                    chosen.reset();
                    status = text::choose_device(device_groups().size());
                }
            } else if constexpr (std::is_same_v<M, BackendMsg::Listing>) {
                // The user has moved on, to another folder or another phone.
                if (m.connection != connection) return;
                const bool enters_link = link_probe && m.path == *link_probe && !m.error;
                if (m.path != path && !enters_link) return;
                busy = false;
                if (enters_link) {
                    path = std::move(*link_probe);
                    link_probe.reset();
                }
                if (m.error) {
                    entries.clear();
                    list_state = ListState::Failed;
                    // A failure is never hidden behind an earlier result.
                    keep_status = false;
                    fail_status(text::couldnt_open(m.path, *m.error));
                } else {
                    korvel_core::sort_entries(m.entries);
                    entries = std::move(m.entries);
                    list_state = ListState::Listed;
                    selection.reset();
                    scroll = 0.0f;
                    listing_status(text::items(entries.size()));
                }
            } else if constexpr (std::is_same_v<M, BackendMsg::Changed>) {
                if (serial == m.serial && !busy && !picker_open) refresh();
            } else if constexpr (std::is_same_v<M, BackendMsg::Finished>) {
                busy = false;
                if (m.failed) {
                    fail_status(text::error(m.text));
                } else {
                    status = std::move(m.text);
                }
                // The result stays through the relisting it causes. One from
                // a phone left behind is shown, but its folder is not this
                // phone's, and the new phone's listing takes the line.
                const bool this_phone = m.connection == connection;
                keep_status = this_phone;
                if (this_phone && m.relist && *m.relist == path) spawn_list(*m.relist);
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
