// The platform services the extension's logic uses, in one process-wide
// record: the app-group container, the wall clock, the log, the manager
// registry, the two queues and the timers. Production code reads them through
// `services()`; a test swaps in its own for a scope with `ScopedServices`,
// before it starts any thread that uses them.
//
// What this layer (finder/platform) does:
// - the file-provider interfaces the extension implements and calls: items,
//   enumerators and their observers, pages and sync anchors as opaque bytes,
//   error domains and codes, progress with cancellation, the manager's
//   signal to enumerate again;
// - the app-group container (see container.hpp; 0700, ours only), files
//   written whole through a hidden temporary and a rename, task queues and
//   repeating timers, the wall clock, fresh UUIDs, content types by name
//   extension, and a plain-text log on standard error.
// What it does not do:
// - no file-provider system: nothing on Linux loads the extension, calls it
//   or shows its locations; a host of our own (the tests' scripted one) does,
//   and a signal to enumerate again is only recorded for it;
// - no process of its own: the extension runs inside its host's process;
// - content types come from a built-in table, not the desktop's MIME
//   database; error descriptions are English only; the log has no levels.
#pragma once

#include <optional>
#include <string>

#include "finder/platform/clock.hpp"
#include "finder/platform/container.hpp"
#include "finder/platform/dispatch.hpp"
#include "finder/platform/log.hpp"
#include "finder/platform/manager.hpp"

namespace fp {

struct Services {
    AppGroup* appGroup;
    WallClock* clock;
    LogSink* log;
    ManagerRegistry* managers;
    Executor* utility;
    Executor* userInitiated;
    TimerFactory* timers;
};

// The real ones.
Services productionServices();

const Services& services();

// Shorthands for the two most used.
std::optional<std::string> groupContainer();
Date now();

class ScopedServices {
  public:
    explicit ScopedServices(const Services& replacement);
    ~ScopedServices();
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;

  private:
    Services mine_;
    const Services* previous_;
};

}  // namespace fp
