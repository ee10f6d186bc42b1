// Listing a folder of 2,000 entries through `AdbBackend` beside the bare
// `adb shell ls -lA` it runs, and uploading one file at a time through
// `AdbBackend::push` beside one bare `adb push` per file, all through the fake
// `adb` (bubblewrap, mksh and toybox over a local folder). The bare command is
// started with posix_spawn and its output read to the end, nothing more: the
// ratio of the two is what the backend adds (its processes, reading,
// parsing, checks). The uploads are also measured with Debian's real `adb`
// client on the emulated phone (testing/adb/peer_phone.hpp), beside both
// anchors: a bare `adb push` and a bare `adb shell dd` from standard input.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "testing/adb/peer_phone.hpp"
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

// The bare command: `tool` with `args` started by posix_spawn (in `env`, by
// default ours; standard input from `input`, by default none) and its output
// read to its end. Gives the output's size, and the output itself into
// `keep` when given.
struct Bare {
    std::string tool = korvel_testing::fake_adb_path();
    char** env = environ;
    const char* input = nullptr;
};

size_t run_bare(const std::vector<std::string>& args, std::string* keep = nullptr,
                const Bare& how = {}) {
    std::string tool = how.tool;
    std::vector<char*> argv = {tool.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (how.input) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (how.input) posix_spawn_file_actions_addopen(&actions, 0, how.input, O_RDONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), how.env);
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

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The bare command, the process runner alone (what the backend starts the
// tool with, output unread) and the backend's listing in turns, so a machine
// that gets busier or quieter during the run weighs on all alike. The
// counters give each one's median and the median of the ratios of each
// turn's listing to its bare command.
void BM_ListingBesideBareLs(benchmark::State& state) {
    phone();
    const std::vector<std::string> args = {"-s", kSerial, "shell", adb::list_command(kFolder)};
    adb::AdbBackend adb(korvel_testing::fake_adb_path());
    std::vector<double> bare, runner, backend, ratio;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run_bare(args));
        bare.push_back(seconds_since(t0));
        auto tr = std::chrono::steady_clock::now();
        auto ran = ProcessRunner::system().run(korvel_testing::fake_adb_path(), args);
        runner.push_back(seconds_since(tr));
        benchmark::DoNotOptimize(ran);
        auto t1 = std::chrono::steady_clock::now();
        auto entries = adb.list_dir(kSerial, kFolder);
        backend.push_back(seconds_since(t1));
        if (!entries.ok() || entries->size() != kEntries) {
            state.SkipWithError("listing failed");
            break;
        }
        benchmark::DoNotOptimize(entries);
        ratio.push_back(backend.back() / bare.back());
    }
    state.counters["bare_ms"] = median(bare) * 1e3;
    state.counters["runner_ms"] = median(runner) * 1e3;
    state.counters["backend_ms"] = median(backend) * 1e3;
    state.counters["ratio"] = median(ratio);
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

// Files of a typical photo's share of a camera roll: small enough that the
// processes, not the bytes, are what an upload costs.
constexpr size_t kUploadBytes = 100 * 1000;

// One upload per turn each way: the bare `adb push` of the file to its name,
// then the backend's push of the same file to another name (hidden name,
// size check, rename: on a v2 shell one process, on a legacy one the push
// and a shell). `legacy` runs the backend against a phone without shell
// protocol v2. Counters as for the listing.
void BM_UploadBesideBarePush(benchmark::State& state) {
    const bool legacy = state.range(0) != 0;
    const korvel_testing::TempFolder& root = phone();
    std::string folder = root / "sdcard/Up";
    std::filesystem::create_directories(folder);
    korvel_testing::TempFolder local;
    const std::string file = local / "IMG_20240101_120000.jpg";
    std::ofstream(file, std::ios::binary) << std::string(kUploadBytes, 'p');
    korvel_testing::EnvRunner runner;
    if (legacy) runner.set("KORVEL_FAKE_ADB_LEGACY_SHELL", "1");
    adb::AdbBackend adb(korvel_testing::fake_adb_path(), runner);
    std::vector<double> bare, backend, ratio;
    int turn = 0;
    for (auto _ : state) {
        const std::string n = std::to_string(turn++);
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            run_bare({"-s", kSerial, "push", file, "/sdcard/Up/bare-" + n + ".jpg"}));
        bare.push_back(seconds_since(t0));
        auto t1 = std::chrono::steady_clock::now();
        Status pushed = adb.push(kSerial, file, "/sdcard/Up/korvel-" + n + ".jpg");
        backend.push_back(seconds_since(t1));
        if (!pushed.ok()) {
            state.SkipWithError(("upload failed: " + pushed.error().alt()).c_str());
            break;
        }
        ratio.push_back(backend.back() / bare.back());
    }
    std::filesystem::remove_all(folder);
    state.counters["bare_ms"] = median(bare) * 1e3;
    state.counters["backend_ms"] = median(backend) * 1e3;
    state.counters["ratio"] = median(ratio);
}
BENCHMARK(BM_UploadBesideBarePush)
    ->ArgName("legacy")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);

// The machine's load average over the last minute, noted beside the
// figures: every process the phone starts waits for a core.
double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// One emulated phone for the run, started on first use and stopped at exit.
korvel_testing::PeerPhone* peer() {
    static korvel_testing::PeerPhone* phone = [] {
        if (korvel_testing::adb_peer_unavailable())
            return static_cast<korvel_testing::PeerPhone*>(nullptr);
        static korvel_testing::PeerPhone started;
        korvel_core::Status up = started.start();
        if (!up.ok()) throw std::runtime_error(up.error().alt());
        return &started;
    }();
    return phone;
}

// Our environment with the phone's adb server (its port, home and
// temporary folder) in place of any other, for the bare commands.
std::vector<std::string> peer_environment(korvel_testing::PeerPhone& phone) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const char* name : {"ANDROID_ADB_SERVER_PORT", "HOME", "TMPDIR"}) {
        auto value = phone.runner().get(name);
        std::erase_if(
            env, [&](const std::string& kv) { return kv.starts_with(std::string(name) + "="); });
        if (value) env.push_back(std::string(name) + "=" + *value);
    }
    return env;
}

// One upload per turn each of three ways, with Debian's real `adb` client on
// the emulated phone (shell protocol v2, busybox `dd`): a bare `adb push`,
// a bare `adb -s S shell 'dd of=… bs=65536' < file`, and
// `AdbBackend::push`, the order turning round each turn so that none always
// follows another. The bare shell `dd` is the least an upload that puts
// only a whole, counted copy under the name can cost: one `adb`, one shell,
// one `dd`. Counters: each one's median, the medians of each turn's
// backend over its bare `dd` and over its bare push, and the load average
// at the start and the end.
void BM_UploadOnThePhoneBesideBareCommands(benchmark::State& state) {
    korvel_testing::PeerPhone* phone = peer();
    if (!phone) {
        state.SkipWithError(korvel_testing::adb_peer_unavailable()->c_str());
        for (auto _ : state) {
        }
        return;
    }
    const std::string folder = phone->host("/sdcard/Up");
    std::filesystem::create_directories(folder);
    korvel_testing::TempFolder local;
    const std::string file = local / "IMG_20240101_120000.jpg";
    std::ofstream(file, std::ios::binary) << std::string(kUploadBytes, 'p');
    std::vector<std::string> env_text = peer_environment(*phone);
    std::vector<char*> env;
    for (auto& kv : env_text) env.push_back(kv.data());
    env.push_back(nullptr);
    Bare bare_how{"adb", env.data(), file.c_str()};
    const std::string serial = phone->serial();
    adb::AdbBackend adb = phone->backend();
    // The backend asks the phone once whether its shell speaks v2.
    if (Status warm = adb.push(serial, file, "/sdcard/Up/warm.jpg"); !warm.ok()) {
        state.SkipWithError(("upload failed: " + warm.error().alt()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    std::vector<double> push, dd, backend, over_dd, over_push;
    const double load_before = load_average();
    int turn = 0;
    for (auto _ : state) {
        const std::string n = std::to_string(turn);
        std::array<double, 3> took{};
        for (int k = 0; k < 3; ++k) {
            const int which = (k + turn) % 3;
            auto t0 = std::chrono::steady_clock::now();
            if (which == 0) {
                run_bare({"-s", serial, "push", file, "/sdcard/Up/push-" + n + ".jpg"}, nullptr,
                         Bare{"adb", env.data(), nullptr});
            } else if (which == 1) {
                run_bare({"-s", serial, "shell", "dd of=/sdcard/Up/dd-" + n + ".jpg bs=65536"},
                         nullptr, bare_how);
            } else {
                Status pushed = adb.push(serial, file, "/sdcard/Up/korvel-" + n + ".jpg");
                if (!pushed.ok()) {
                    state.SkipWithError(("upload failed: " + pushed.error().alt()).c_str());
                    return;
                }
            }
            took[static_cast<size_t>(which)] = seconds_since(t0);
        }
        ++turn;
        push.push_back(took[0]);
        dd.push_back(took[1]);
        backend.push_back(took[2]);
        over_dd.push_back(took[2] / took[1]);
        over_push.push_back(took[2] / took[0]);
    }
    std::filesystem::remove_all(folder);
    state.counters["push_ms"] = median(push) * 1e3;
    state.counters["shell_dd_ms"] = median(dd) * 1e3;
    state.counters["backend_ms"] = median(backend) * 1e3;
    state.counters["over_dd"] = median(over_dd);
    state.counters["over_push"] = median(over_push);
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
}
BENCHMARK(BM_UploadOnThePhoneBesideBareCommands)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
