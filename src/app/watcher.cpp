/*
 * Runs the polling loop that turns movements of an MTP phone's change counter into Changed
 * messages for the explorer. Inner::watch_phone_changes first lowers the flag of any running
 * watcher. Then, only for a connected MTP phone, it hands a WatchJob with a fresh stop flag to
 * start, and keeps that flag only when start succeeds.
 */
#include "src/app/watcher.hpp"

#include <cstring>
#include <optional>

#include "src/app/inner.hpp"
#include "src/app/status_text.hpp"

namespace korvel {

void run_watcher(WatchJob job) {
    std::optional<uint64_t> last;
    while (!job.stop->load()) {
        std::optional<uint64_t> current = job.backend->change_count(job.serial);
        if (last && current && *last != *current) {
            if (!deliver(job.tx, *job.wake, BackendMsg{BackendMsg::Changed{job.serial}})) return;
        }
        // A reading of none leaves last as it was, so 5, none, 7 still counts as a change.
        if (current) last = current;
        job.clock->sleep_for(job.interval);
    }
}

void Inner::watch_phone_changes() {
    if (watch_stop) {
        watch_stop->store(true);
        watch_stop = nullptr;
    }
    if (!connected()) return;
    // ADB offers no change source; its folders are relisted on request only.
    if (std::strcmp(protocol, "MTP") != 0) return;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    WatchJob job{tx, *serial, stop, backend, wake, clock, watch_interval};
    auto describe = [](const std::string& e) { return status_text::error(e); };
    if (start([job = std::move(job)] { run_watcher(job); }, describe)) watch_stop = stop;
}

}  // namespace korvel
