/*
 * Holds the current service record behind one process-wide atomic pointer, first set to a record
 * built once from productionServices; services() dereferences it and ScopedServices swaps in its
 * own copy, restoring the earlier pointer on destruction.
 */
#include "finder/platform/services.hpp"

#include <atomic>

namespace fp {
namespace {

const Services* productionRecord() {
    static const Services* record = new Services(productionServices());
    return record;
}

std::atomic<const Services*>& current() {
    static std::atomic<const Services*> pointer{productionRecord()};
    return pointer;
}

}  // namespace

Services productionServices() {
    static ManagerRegistry* managers = new ManagerRegistry;
    static ThreadTimerFactory* timers = new ThreadTimerFactory;
    return Services{&processAppGroup(), &systemWallClock(),    &stderrLog(), managers,
                    &utilityQueue(),    &userInitiatedQueue(), timers};
}

const Services& services() {
    return *current().load(std::memory_order_acquire);
}

std::optional<std::string> groupContainer() {
    return services().appGroup->container();
}

Date now() {
    return services().clock->now();
}

ScopedServices::ScopedServices(const Services& replacement)
    : mine_(replacement), previous_(current().exchange(&mine_, std::memory_order_acq_rel)) {}

ScopedServices::~ScopedServices() {
    current().store(previous_, std::memory_order_release);
}

}  // namespace fp
