// Listing a folder of 2,000 files through `AdbBackend` beside the bare
// `adb shell ls -lA` it runs, both through the fake `adb` (bubblewrap, mksh
// and toybox over a local folder). The bare command is started with
// posix_spawn and its output read to the end, nothing more: the ratio of the
// two is what the backend adds (its process start, reading, parsing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "adb/backend.hpp"
#include "adb/commands.hpp"
#include "adb/parse.hpp"
#include "testing/adb/fake_phone.hpp"
#include "testing/lib/temp_folder.hpp"

extern char** environ;

namespace {

using namespace korvel_core;

constexpr int kEntries = 2000;
constexpr const char* kSerial = "BENCHPHONE";
constexpr const char* kFolder = "/sdcard/Big";

// The phone folder, shared by every benchmark of the run. The fake finds it
// through our own environment, as both sides start it with that environment.
const korvel_testing::TempFolder& phone() {
    static const auto* folder = [] {
        auto* temp = new korvel_testing::TempFolder;
        std::string big = (*temp / "sdcard/Big");
        std::filesystem::create_directories(big);
        for (int i = 0; i < kEntries; ++i) {
            // Names of a camera roll's length, some with spaces, some folders.
            std::string name = "IMG_2024" + std::to_string(100000 + i) + (i % 7 ? "" : " copy");
            if (i % 50 == 0)
                std::filesystem::create_directory(big + "/" + name);
            else
                std::ofstream(big + "/" + name + ".jpg") << std::string(i % 97, 'x');
        }
        ::setenv("KORVEL_FAKE_ADB_PHONE", temp->path().c_str(), 1);
        return temp;
    }();
    return *folder;
}

// `adb -s <serial> shell <command>` started and read to its end; gives the
// output's size, and the output itself into `keep` when given.
size_t run_bare(const std::vector<std::string>& args, std::string* keep = nullptr) {
    std::string tool = korvel_testing::fake_adb_path();
    std::vector<char*> argv = {tool.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn " + tool);
    size_t total = 0;
    char buf[65536];
    for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) != 0;)
        if (got > 0) {
            total += static_cast<size_t>(got);
            if (keep) keep->append(buf, static_cast<size_t>(got));
        }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The two in turns, so a machine that gets busier or quieter during the run
// weighs on both alike; the counters give each one's mean and their ratio.
void BM_ListingBesideBareLs(benchmark::State& state) {
    phone();
    const std::vector<std::string> args = {"-s", kSerial, "shell", adb::list_command(kFolder)};
    adb::AdbBackend adb(korvel_testing::fake_adb_path());
    double bare = 0, runner = 0, backend = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run_bare(args));
        bare += seconds_since(t0);
        auto tr = std::chrono::steady_clock::now();
        auto ran = ProcessRunner::system().run(korvel_testing::fake_adb_path(), args);
        runner += seconds_since(tr);
        benchmark::DoNotOptimize(ran);
        auto t1 = std::chrono::steady_clock::now();
        auto entries = adb.list_dir(kSerial, kFolder);
        backend += seconds_since(t1);
        if (!entries.ok() || entries->size() != kEntries) {
            state.SkipWithError("listing failed");
            break;
        }
        benchmark::DoNotOptimize(entries);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bare / n * 1e3;
    state.counters["runner_ms"] = runner / n * 1e3;
    state.counters["backend_ms"] = backend / n * 1e3;
    state.counters["ratio"] = bare > 0 ? backend / bare : 0;
}
BENCHMARK(BM_ListingBesideBareLs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The reading alone, on the output of one bare run: the share of the
// backend's time that is its own work rather than the tool's.
void BM_ParseListing(benchmark::State& state) {
    phone();
    std::string output;
    run_bare({"-s", kSerial, "shell", adb::list_command(kFolder)}, &output);
    for (auto _ : state) {
        auto entries = adb::parse_listing(output, kFolder);
        if (entries.size() != kEntries) {
            state.SkipWithError("listing misread");
            break;
        }
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ParseListing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
