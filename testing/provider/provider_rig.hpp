// Everything an extension test runs on: a private app-group container in a
// fresh temporary folder, a fake wall clock whose sleeps run the fake agent,
// a captured log and a manager registry of its own, all installed as the
// platform services for the rig's lifetime. Each rig names a phone of its
// own (`serial`), on an in-memory fake phone, so process-wide tables (roots,
// trackers) never carry one test's state into another; the item cache is
// emptied.
//
//     ProviderRig rig;
//     rig.backend->add_file(rig.serial, "/sdcard/a.jpg", "jpeg");
//     auto listing = RPC::list("", 0, 200, rig.serial);
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "finder/extension/item_cache.hpp"
#include "finder/platform/services.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/provider/fake_host_agent.hpp"
#include "testing/provider/fake_wall_clock.hpp"

namespace korvel_testing {

inline std::string freshSerial() {
    static std::atomic<int> next{1};
    return "phone-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

class ProviderRig {
  public:
    ProviderRig()
        : env({{"KORVEL_GROUP_CONTAINER", temp / "group"}}),
          appGroup(env, ::geteuid()),
          backend(std::make_shared<FakeBackend>()),
          agent(temp / "group", clock, backend),
          scope(services()) {
        backend->add_phone(serial, "Pixel");
        backend->add_dir(serial, "/sdcard");
        clock.onSleep([this] { agent.poll(); });
        clock.onIdle([this] { return agent.silent(); });
        korvel_finder::ItemCache::shared().clear();
    }

    // The container's path (it exists once something asked for it).
    std::string container() const { return temp / "group"; }
    // From now on the platform has no container for the app group.
    void dropContainer() { env.set("KORVEL_GROUP_CONTAINER", "relative/is/refused"); }
    // Whether `relative` exists below the container.
    bool exists(const std::string& relative) const;
    // The names in a folder below the container, sorted; empty when absent.
    std::vector<std::string> namesIn(const std::string& relative) const;

    const std::string serial = freshSerial();
    TempFolder temp;
    korvel_core::MapEnvironment env;
    fp::EnvironmentAppGroup appGroup;
    FakeWallClock clock;
    fp::LogCapture log;
    fp::ManagerRegistry managers;
    std::shared_ptr<FakeBackend> backend;
    FakeHostAgent agent;

  private:
    fp::Services services() {
        fp::Services s = fp::productionServices();
        s.appGroup = &appGroup;
        s.clock = &clock;
        s.log = &log;
        s.managers = &managers;
        return s;
    }

  public:
    fp::ScopedServices scope;
};

}  // namespace korvel_testing
