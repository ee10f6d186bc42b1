// The platform services the extension's logic uses, in one process-wide
// record: the app-group container, the wall clock, the log, the manager
// registry, the two queues and the timers. Production code reads them through
// `services()`; a test swaps in its own for a scope with `ScopedServices`,
// before it starts any thread that uses them.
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
