// The change watcher of an MTP connection: polls the phone's change counter
// and tells the explorer when it moved, so the open folder is listed again.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "lib/clock.hpp"
#include "lib/device_backend.hpp"
#include "lib/model.hpp"
#include "src/app/channel.hpp"

namespace korvel {

struct WatchJob {
    Sender<korvel_core::BackendMsg> tx;
    std::string serial;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<korvel_core::DeviceBackend> backend;
    std::shared_ptr<std::atomic<bool>> wake;
    std::shared_ptr<korvel_core::Clock> clock;
    korvel_core::Clock::Duration interval;
};

// Runs until the stop flag is raised (seen before each reading) or the
// explorer's channel is gone. The first reading only sets the reference;
// readings of none are skipped; a change between two present readings sends
// Changed with the serial and raises the wake flag.
void run_watcher(WatchJob job);

}  // namespace korvel
