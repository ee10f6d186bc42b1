// The extension on real runtime parts: the real wall clock, its own thread
// pools for the two queues, real timer threads, and the fake host agent
// running on a thread of its own over a real phone backend (the ADB backend
// on the fake `adb`, or the MTP backend on a real responder). A scripted host
// drives the extension; the app-group container is a fresh temporary folder.
//
//     LiveRig rig(backend, "SER1");
//     auto root = rig.host.list(fp::kRootContainer);
#pragma once

#include <memory>
#include <string>

#include "finder/extension/extension.hpp"
#include "finder/extension/item_cache.hpp"
#include "finder/platform/services.hpp"
#include "lib/env.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/provider/agent_thread.hpp"
#include "testing/provider/fake_host_agent.hpp"
#include "testing/provider/scripted_host.hpp"

namespace korvel_testing {

class LiveRig {
  public:
    LiveRig(std::shared_ptr<korvel_core::DeviceBackend> backend, std::string phoneSerial)
        : serial(std::move(phoneSerial)),
          env({{"KORVEL_GROUP_CONTAINER", temp / "group"}}),
          appGroup(env, ::geteuid()),
          scope(services()),
          agent(temp / "group", fp::systemWallClock(), std::move(backend)),
          agentThread(agent),
          host(fp::Domain{serial, "Phone"}, korvel_finder::makeExtension, managers) {
        korvel_finder::ItemCache::shared().clear();
    }

    ~LiveRig() {
        // Tasks may still run their last steps after they called back; they
        // must end while these services are installed.
        userInitiated.waitIdle();
        utility.waitIdle();
    }

    const std::string serial;
    TempFolder temp;
    korvel_core::MapEnvironment env;
    fp::EnvironmentAppGroup appGroup;
    fp::LogCapture log;
    fp::ManagerRegistry managers;
    fp::ThreadTimerFactory timers;
    fp::TaskPool utility{"live-utility"};
    fp::TaskPool userInitiated{"live-user"};

  private:
    fp::Services services() {
        fp::Services s = fp::productionServices();
        s.appGroup = &appGroup;
        s.log = &log;
        s.managers = &managers;
        s.timers = &timers;
        s.utility = &utility;
        s.userInitiated = &userInitiated;
        return s;
    }

  public:
    fp::ScopedServices scope;
    FakeHostAgent agent;
    AgentThread agentThread;
    ScriptedHost host;
};

}  // namespace korvel_testing
