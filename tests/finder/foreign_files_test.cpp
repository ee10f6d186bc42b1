// Files in the app-group container that the extension did not make: anyone
// who can write there may leave a FIFO where the agent's answers, signal
// files, baselines or staged thumbnails belong. Opening a FIFO for reading
// waits for a writer, so every reader must take it for no file at once. Each
// call here runs under a watchdog: a reader stuck on the FIFO is let go
// (a writer opens it) and the test fails instead of hanging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "finder/extension/change_tracker.hpp"
#include "finder/extension/rpc.hpp"
#include "finder/extension/signals.hpp"
#include "finder/platform/dispatch.hpp"
#include "finder/platform/files.hpp"
#include "lib/unique_fd.hpp"
#include "testing/provider/extension_rig.hpp"
#include "testing/provider/provider_rig.hpp"
#include "testing/provider/scripted_host.hpp"

namespace {

using namespace std::chrono_literals;
using korvel_core::Json;
using korvel_finder::ChangeTracker;
using korvel_testing::ExtensionRig;
using korvel_testing::FakeHostAgent;
using korvel_testing::ProviderRig;
namespace RPC = korvel_finder::RPC;

// Far longer than any of these calls takes when it does not wait on a FIFO.
constexpr auto kStuck = 20s;

void makeFifo(const std::string& path) {
    fp::createFolders(path.substr(0, path.rfind('/')));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Lets every reader waiting in open() on the FIFOs at `paths` go on: a
// writer's open succeeds only while a reader has the FIFO open.
void releaseReaders(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        korvel_core::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
}

// Runs `work` on a thread of its own; false when it was still running after
// `kStuck`, in which case the FIFOs are opened for writing until it ends.
bool endsOnItsOwn(const std::function<void()>& work, const std::vector<std::string>& fifos) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&] {
        work();
        done.set_value();
    });
    bool onItsOwn = finished.wait_for(kStuck) == std::future_status::ready;
    while (finished.wait_for(10ms) != std::future_status::ready) releaseReaders(fifos);
    runner.join();
    return onItsOwn;
}

TEST(ForeignFiles, AFifoIsNoFileToReadCopyOrMeasure) {
    ProviderRig rig;
    std::string fifo = rig.temp / "fifo";
    makeFifo(fifo);
    std::optional<std::string> read = "unset";
    bool copied = true;
    std::optional<int64_t> size = 1;
    ASSERT_TRUE(endsOnItsOwn(
        [&] {
            read = fp::readFile(fifo);
            copied = fp::copyFile(fifo, rig.temp / "copy");
            size = fp::fileSize(fifo);
        },
        {fifo}));
    EXPECT_EQ(read, std::nullopt);
    EXPECT_FALSE(copied);
    EXPECT_FALSE(std::filesystem::exists(rig.temp / "copy"));
    EXPECT_EQ(size, std::nullopt);

    // A regular file still reads whole after the same open.
    fp::writeAtomically(rig.temp / "file", "bytes");
    EXPECT_EQ(fp::readFile(rig.temp / "file"), "bytes");
    EXPECT_TRUE(fp::copyFile(rig.temp / "file", rig.temp / "copy"));
    EXPECT_EQ(fp::readFile(rig.temp / "copy"), "bytes");
}

TEST(ForeignFiles, AFifoAnswerIsNoAnswerAndTheCallTimesOutAsUsual) {
    ProviderRig rig;
    rig.agent.setListening(false);
    // Whoever answers puts a FIFO where the answer belongs.
    std::vector<std::string> fifos;
    rig.clock.onSleep([&] {
        for (const std::string& name : rig.namesIn("rpc/req")) {
            std::string answer = rig.container() + "/rpc/resp/" + name;
            if (std::filesystem::exists(std::filesystem::symlink_status(answer))) continue;
            makeFifo(answer);
            fifos.push_back(answer);
        }
    });
    korvel_finder::WriteResult result = korvel_finder::WriteResult::ok();
    fp::Date start = rig.clock.now();
    ASSERT_TRUE(endsOnItsOwn([&] { result = RPC::mkdir("/sdcard/x", rig.serial); }, fifos));
    EXPECT_EQ(result, korvel_finder::WriteResult::noAnswer());
    EXPECT_EQ(fifos.size(), 1u);
    EXPECT_LT(rig.clock.now() - start, RPC::kMkdirTimeout + 1);
    EXPECT_EQ(rig.namesIn("rpc/req"), std::vector<std::string>{});
}

TEST(ForeignFiles, AFifoSignalFileReadsAsNoSignal) {
    ProviderRig rig;
    std::vector<std::string> fifos;
    for (const char* folder : {"events", "recheck", "refresh"}) {
        fifos.push_back(rig.container() + "/rpc/" + folder + "/" + rig.serial);
        makeFifo(fifos.back());
    }
    std::optional<std::string> events = "unset";
    std::string recheck = "unset", refresh = "unset";
    ASSERT_TRUE(endsOnItsOwn(
        [&] {
            events = korvel_finder::PhoneEvents::read(rig.serial);
            recheck = korvel_finder::Recheck::read(rig.serial);
            refresh = korvel_finder::RefreshEpoch::read(rig.serial);
        },
        fifos));
    EXPECT_EQ(events, std::nullopt);
    EXPECT_EQ(recheck, "");
    EXPECT_EQ(refresh, "");
}

TEST(ForeignFiles, AFifoBaselinesFileLoadsEmptyAndSavesNeverWaitOnIt) {
    ProviderRig rig;
    std::string file = rig.container() + "/rpc/baselines/" + rig.serial + ".json";
    makeFifo(file);
    std::shared_ptr<ChangeTracker> tracker;
    // The registry's lock is held while the file is read: a stuck read
    // would stop every later look-up of any phone's tracker.
    ASSERT_TRUE(endsOnItsOwn([&] { tracker = ChangeTracker::for_(rig.serial); }, {file}));
    EXPECT_TRUE(tracker->state().baselines.empty());
    ASSERT_TRUE(endsOnItsOwn([&] { ChangeTracker::for_(rig.serial + "-other"); }, {file}));

    // A save leaves what is not a regular file alone; the baselines stay
    // in memory.
    ASSERT_TRUE(endsOnItsOwn([&] { tracker->enumerated("/sdcard"); }, {file}));
    EXPECT_EQ(tracker->state().baselines.count("/sdcard"), 1u);
    EXPECT_TRUE(std::filesystem::is_fifo(file));
}

TEST(ForeignFiles, AFifoStagedThumbnailIsAMissingThumbnail) {
    ExtensionRig rig;
    std::string staged = rig.container() + "/rpc/staged/thumb";
    makeFifo(staged);
    rig.agent.script(FakeHostAgent::json(Json{{"ok", true}, {"staged", staged}}));
    auto call = rig.host.fetchThumbnails({fp::ItemIdentifier("/sdcard/a.jpg")});
    ASSERT_TRUE(endsOnItsOwn([&] { rig.host.settle(); }, {staged}));
    ASSERT_EQ(call->each.size(), 1u);
    EXPECT_FALSE(call->each[0].image);
    EXPECT_FALSE(call->each[0].error);
    EXPECT_EQ(call->finals, 1);
}

// Real timer threads whose ticks come quickly, whatever period is asked for;
// counts the ticks that ended.
class QuickTimers final : public fp::TimerFactory {
  public:
    std::unique_ptr<fp::Timer> schedule(Seconds, Seconds, Seconds,
                                        std::function<void()> handler) override {
        return real_.schedule(kPeriod, kPeriod, 0s, [this, handler = std::move(handler)] {
            handler();
            ended++;
        });
    }
    // Waits until `more` ticks have ended after the call; false when none
    // ends within `kStuck`.
    bool waitTicks(int more) {
        int target = ended + more;
        auto deadline = std::chrono::steady_clock::now() + kStuck;
        while (ended < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(kPeriod);
        }
        return true;
    }
    std::atomic<int> ended{0};

  private:
    static constexpr Seconds kPeriod = 5ms;
    fp::ThreadTimerFactory real_;
};

TEST(ForeignFiles, WithAFifoSignalFileThePollTimerTicksOnAndStops) {
    ProviderRig rig;
    QuickTimers timers;
    fp::Services parts = fp::services();
    parts.timers = &timers;
    fp::ScopedServices scope(parts);
    std::vector<std::string> fifos;
    for (const char* folder : {"events", "recheck", "refresh"}) {
        fifos.push_back(rig.container() + "/rpc/" + folder + "/" + rig.serial);
        makeFifo(fifos.back());
    }
    korvel_testing::ScriptedHost host(fp::Domain{rig.serial, "Pixel"}, korvel_finder::makeExtension,
                                      rig.managers);

    ASSERT_TRUE(endsOnItsOwn([&] { EXPECT_TRUE(timers.waitTicks(3)); }, fifos));
    EXPECT_TRUE(rig.managers.signals().empty());
    // Once the agent writes a real token, the next ticks see it.
    ::unlink(fifos[0].c_str());
    rig.agent.setPhoneEvents(rig.serial, "7");
    ASSERT_TRUE(timers.waitTicks(2));
    EXPECT_FALSE(rig.managers.signals().empty());
    // Cancelling waits for a tick under way, which must end.
    ::unlink(fifos[0].c_str());
    makeFifo(fifos[0]);
    ASSERT_TRUE(endsOnItsOwn([&] { host.extension().invalidate(); }, fifos));
    int ended = timers.ended;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(timers.ended, ended) << "no tick after invalidate";
}

}  // namespace
