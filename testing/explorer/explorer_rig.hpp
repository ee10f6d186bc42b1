// The explorer without a window: an ExplorerApp over two fake backends (the
// "ADB" one and the "MTP" one), a clock the test sets, a pipe that catches
// its error lines, scripted dialogs, a recording launcher, an environment
// whose HOME is a private folder, and paints into a recording draw context
// with a fixed text measure.
//
//     ExplorerRig rig;
//     rig.adb->add_phone("A", "Pixel");
//     rig.app().init();                 // the first scan, on a worker
//     ASSERT_TRUE(rig.settle());        // its result applied by a paint
//     EXPECT_EQ(rig.state().status.text(), "Opening /sdcard…");
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "src/app/explorer_app.hpp"
#include "testing/backend/fake_backend.hpp"
#include "testing/explorer/recording_launcher.hpp"
#include "testing/explorer/scripted_dialogs.hpp"
#include "testing/lib/gate.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/quenta/recording_draw_context.hpp"

namespace korvel_testing {

// now() moves only when the test advances it; sleeps take real time, so the
// change watcher of an MTP connection polls at its (short) interval instead
// of spinning.
class StepClock final : public korvel_core::Clock {
  public:
    TimePoint now() const override;
    void sleep_for(Duration d) override;
    void advance(Duration d);

  private:
    mutable std::mutex mutex_;
    TimePoint now_{std::chrono::hours(1000)};
};

// For `settle_until`: nothing runs any more, so a chain of results (an
// operation, then the listing it starts) has ended.
inline bool not_busy(const korvel::Inner& s) {
    return !s.status.busy();
}

class ExplorerRig {
  public:
    ExplorerRig();
    // Opens every gate, so no worker stays held after the test, and stops
    // the change watcher.
    ~ExplorerRig();
    ExplorerRig(const ExplorerRig&) = delete;
    ExplorerRig& operator=(const ExplorerRig&) = delete;

    std::shared_ptr<FakeBackend> adb = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeBackend> mtp = std::make_shared<FakeBackend>();
    std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    // HOME and the private temporary folder: "home" and "tmp" below `local`.
    TempFolder local;
    std::shared_ptr<korvel_core::MapEnvironment> env =
        std::make_shared<korvel_core::MapEnvironment>(
            std::map<std::string, std::string>{{"HOME", local / "home"}});

    korvel::ExplorerApp& app() { return *app_; }
    // The state, between callbacks.
    korvel::Inner& state();

    // One paint at the state's window size; the frame's calls.
    RecordingDrawContext paint();
    // Waits until workers have sent `count` messages, then paints once. A
    // paint takes every message there is, also one that arrives while it
    // runs: a result whose paint starts a listing may be applied together
    // with that listing's answer. To see a state in between, hold the
    // listing (`hold_listing`); to wait for the end of such a chain, use
    // `settle_until`.
    bool settle(std::size_t count = 1);
    // Paints whenever workers have sent messages, until `done` holds of the
    // state; false when it does not within the same limit.
    bool settle_until(const std::function<bool(const korvel::Inner&)>& done);

    // The next listing of `path` on phone `serial` (through either backend)
    // waits at the gate until the test opens it.
    std::shared_ptr<Gate> hold_listing(const std::string& serial, const std::string& path);

    // Everything written on the error line so far, and then nothing again.
    std::string take_error_output();

    korvel_core::Conn conn(const std::string& serial, const std::string& name, const char* label);

    // Builds a new explorer from these deps instead (e.g. with another worker
    // starter); the backends and clock stay.
    void rebuild(std::function<void(korvel::ExplorerDeps&)> change);

  private:
    korvel::ExplorerDeps deps();
    void install_listing_hook(FakeBackend& backend);

    // Shared with the backends' hooks, which workers may still run after
    // the rig is gone.
    struct Gates {
        std::mutex mutex;
        std::map<std::pair<std::string, std::string>, std::shared_ptr<Gate>> by_listing;
    };
    std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
    int error_pipe_[2] = {-1, -1};
    std::unique_ptr<korvel::ExplorerApp> app_;
};

}  // namespace korvel_testing
