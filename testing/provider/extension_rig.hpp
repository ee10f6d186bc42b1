// A provider rig with the extension built for its phone and driven by a
// scripted host, on manual runtime parts: the poll timer fires and the
// user-initiated queue runs only when the test says so (`host.tick()`,
// `host.settle()`), and every request is answered at once through the fake
// clock's sleeps.
//
//     ExtensionRig rig;
//     rig.backend->add_file(rig.serial, "/sdcard/a.jpg", "jpeg");
//     auto root = rig.host.list(fp::kRootContainer);
#pragma once

#include "finder/extension/extension.hpp"
#include "testing/provider/manual_executor.hpp"
#include "testing/provider/manual_timers.hpp"
#include "testing/provider/provider_rig.hpp"
#include "testing/provider/scripted_host.hpp"

namespace korvel_testing {

class ExtensionRig : public ProviderRig {
  public:
    static constexpr const char* kPhoneName = "Pixel";

    ExtensionRig()
        : manualScope(manualParts()),
          host(fp::Domain{serial, kPhoneName}, korvel_finder::makeExtension, managers,
               HostParts{&timers, &userInitiated}) {}

    ManualTimers timers;
    ManualExecutor utility;
    ManualExecutor userInitiated;

  private:
    fp::Services manualParts() {
        fp::Services s = fp::services();
        s.timers = &timers;
        s.utility = &utility;
        s.userInitiated = &userInitiated;
        return s;
    }

  public:
    fp::ScopedServices manualScope;
    ScriptedHost host;
};

}  // namespace korvel_testing
