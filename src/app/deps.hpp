// What the explorer is given from outside: its two phone backends, time, the
// change watcher's poll interval, how it starts worker threads, where its
// error lines go, the desktop's dialogs and launcher, and the environment its
// local folders follow. `korvel::main` hands in the real ones; tests hand in
// fakes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/clock.hpp"
#include "lib/device_backend.hpp"
#include "lib/env.hpp"
#include "lib/error.hpp"
#include "lib/model.hpp"
#include "lib/temp_dir.hpp"
#include "src/platform/dialogs.hpp"
#include "src/platform/launcher.hpp"

namespace korvel {

// Starts `job` on a thread of its own that nobody joins. A thread that cannot
// be made (the process is out of threads or memory) is an error, not a
// terminate.
using WorkerStarter = std::function<korvel_core::Status(std::function<void()> job)>;

// The production starter: a detached std::thread.
korvel_core::Status start_detached(std::function<void()> job);

// The real steady clock, shared with the worker threads that sleep on it.
std::shared_ptr<korvel_core::Clock> system_clock();

// zenity dialogs, modal for the toolkit's window, waited for in its nested
// run loop.
std::shared_ptr<Dialogs> desktop_dialogs();
// xdg-open, and the file manager over the session bus.
std::shared_ptr<Launcher> desktop_launcher();
// This process's environment, read anew at each use.
std::shared_ptr<const korvel_core::Environment> process_environment();

struct ExplorerDeps {
    std::shared_ptr<korvel_core::DeviceBackend> adb;
    std::shared_ptr<korvel_core::DeviceBackend> mtp;
    // Double clicks are timed on it, and the change watcher sleeps on it.
    std::shared_ptr<korvel_core::Clock> clock = system_clock();
    korvel_core::Clock::Duration watch_interval = std::chrono::seconds(1);
    WorkerStarter start_worker = start_detached;
    // Failed listings and operations are written here as "korvel: …" lines.
    int error_fd = STDERR_FILENO;
    // Asked on the main thread, inside the click or key that starts an
    // operation.
    std::shared_ptr<Dialogs> dialogs = desktop_dialogs();
    // Shared with the workers of download and open.
    std::shared_ptr<Launcher> launcher = desktop_launcher();
    // HOME, read at every operation: where the panels start and where the
    // cache of opened files lies.
    std::shared_ptr<const korvel_core::Environment> env = process_environment();
    // The private per-user folder that holds the cache when HOME is unset or
    // empty.
    std::function<std::string()> temp_dir = [] { return korvel_core::user_temp_dir(); };
};

}  // namespace korvel
