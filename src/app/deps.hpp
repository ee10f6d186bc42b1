// What the explorer is given from outside: its two phone backends, time, the
// change watcher's poll interval, how it starts worker threads and where its
// error lines go. `korvel::main` hands in the real ones; tests hand in fakes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include "lib/clock.hpp"
#include "lib/error.hpp"
#include "lib/model.hpp"

namespace korvel {

// Starts `job` on a thread of its own that nobody joins. A thread that cannot
// be made (the process is out of threads or memory) is an error, not a
// terminate.
using WorkerStarter = std::function<korvel_core::Status(std::function<void()> job)>;

// The production starter: a detached std::thread.
korvel_core::Status start_detached(std::function<void()> job);

// The real steady clock, shared with the worker threads that sleep on it.
std::shared_ptr<korvel_core::Clock> system_clock();

struct ExplorerDeps {
    std::shared_ptr<korvel_core::DeviceBackend> adb;
    std::shared_ptr<korvel_core::DeviceBackend> mtp;
    // Double clicks are timed on it, and the change watcher sleeps on it.
    std::shared_ptr<korvel_core::Clock> clock = system_clock();
    korvel_core::Clock::Duration watch_interval = std::chrono::seconds(1);
    WorkerStarter start_worker = start_detached;
    // Failed listings and operations are written here as "korvel: …" lines.
    int error_fd = STDERR_FILENO;
};

}  // namespace korvel
