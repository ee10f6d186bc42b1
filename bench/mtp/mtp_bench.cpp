// The MTP driver's speed over the simulated phone: downloads and uploads
// through the backend (on a free link, where only the driver costs time, and
// on a link with USB 2's rate and latency, where the driver must keep the
// wire busy), a folder of 10,000 objects, and the search index of 100,000.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "bench/mtp/limited_link.hpp"
#include "lib/env.hpp"
#include "mtp/backend.hpp"
#include "mtp/codes.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/phone/phone_changes.hpp"
#include "testing/phone/system_fakes.hpp"
#include "testing/phone/whole_device_lists.hpp"

// The heap in use and its peak, for the index's memory. GCC takes the free()
// in these replacements for a mismatch with the new-expressions it inlines
// them into.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<int64_t> heap_live{0};
std::atomic<int64_t> heap_peak{0};

void count_alloc(void* p) {
    int64_t now = heap_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                  static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    count_alloc(p);
    return p;
}
void* operator new[](size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    if (!p) return;
    heap_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace korvel_core;
using namespace korvel_core::mtp;
using namespace korvel_testing;

constexpr uint64_t MiB = 1 << 20;
// USB 2 as phones reach it: about 40 MB/s of payload, 100 µs per transfer.
constexpr korvel_bench::LinkModel USB2{40e6, std::chrono::microseconds(100)};

struct BenchRig {
    // `events`: the phone reports changes on its interrupt endpoint, and the
    // backend keeps the folders it listed between operations.
    explicit BenchRig(bool limited = false, bool events = false)
        : phone(bus,
                [events] {
                    PhoneConfig c;
                    c.serial = "BENCHPHONE";
                    c.interrupt = events;
                    // Uploads are only counted and hashed.
                    c.keep_data = 1 * MiB;
                    return c;
                }()),
          link(limited ? std::make_unique<korvel_bench::LimitedHost>(bus, USB2) : nullptr),
          backend(Platform{link ? static_cast<usb::UsbHost*>(link.get()) : &bus, &notify, &camera,
                           &probe, &Clock::system(), &env, static_cast<uint32_t>(::getpid())}) {}

    SimBus bus;
    SimPhone phone;
    PhoneChanges changes{phone};
    std::unique_ptr<korvel_bench::LimitedHost> link;
    TempFolder folder;
    sys::FileNotify notify{folder / "notify"};
    EventLog log;
    RecordingCameraDaemon camera{&log};
    ScriptedHolderProbe probe{&log, {}};
    MapEnvironment env;
    MtpBackend backend;
    std::string serial = phone.config().serial;
};

std::shared_ptr<const std::vector<uint8_t>> pattern_bytes(uint64_t size) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(size);
    pattern_fill(0, bytes->data(), size);
    return bytes;
}

uint64_t transfer_size(bool limited) {
    return limited ? 256 * MiB : 1024 * MiB;
}

void report_rate(benchmark::State& state, uint64_t bytes, bool limited) {
    double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["MB/s"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
    if (limited)
        state.counters["link_share"] =
            benchmark::Counter(total / USB2.bytes_per_second, benchmark::Counter::kIsRate);
}

// The session is opened before the timed rounds: its opening waits 300 ms
// for stale bytes, which is no part of a transfer.
void open_session(benchmark::State& state, BenchRig& rig) {
    if (!rig.backend.list_dir(rig.serial, "/sdcard").ok()) state.SkipWithError("no session");
}

// Arg 0: a free link; 1: USB 2; 2: a free link into a file in memory
// (/dev/shm), where no disk's writeback holds the writes back.
void BM_Pull(benchmark::State& state) {
    bool limited = state.range(0) == 1;
    uint64_t size = transfer_size(limited);
    BenchRig rig(limited);
    std::string into = rig.folder.path();
    std::string in_memory;
    if (state.range(0) == 2) {
        char pattern[] = "/dev/shm/korvel-bench-XXXXXX";
        if (!::mkdtemp(pattern)) {
            state.SkipWithError("no /dev/shm");
            return;
        }
        into = in_memory = pattern;
    }
    PhoneObject big;
    big.name = "big.bin";
    big.format = 0x3000;
    big.size = size;
    big.content = pattern_bytes(size);
    rig.phone.store().add(std::move(big));
    std::string local = into + "/big.bin";
    open_session(state, rig);
    for (auto _ : state) {
        Status s = rig.backend.pull(rig.serial, "/sdcard/big.bin", local);
        if (!s.ok()) state.SkipWithError(s.error().alt().c_str());
        // Each round a new file: replacing the last one would time its
        // deletion too, which on a file system mounted with discard waits
        // for the disk to trim a whole gigabyte.
        state.PauseTiming();
        ::unlink(local.c_str());
        state.ResumeTiming();
    }
    if (!in_memory.empty()) ::rmdir(in_memory.c_str());
    report_rate(state, size, limited);
}
BENCHMARK(BM_Pull)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_Push(benchmark::State& state) {
    bool limited = state.range(0) != 0;
    uint64_t size = transfer_size(limited);
    BenchRig rig(limited);
    std::string local = rig.folder / "up.bin";
    open_session(state, rig);
    {
        auto bytes = pattern_bytes(size);
        write_file(local, std::string(bytes->begin(), bytes->end()));
    }
    for (auto _ : state) {
        // Each round a new file: the phone never holds what it was sent.
        state.PauseTiming();
        rig.phone.locked([](PhoneStore& s) {
            for (uint32_t h : s.all()) s.remove(h);
        });
        rig.backend.invalidate(rig.serial);
        state.ResumeTiming();
        Status s = rig.backend.push(rig.serial, local, "/sdcard/up.bin");
        if (!s.ok()) state.SkipWithError(s.error().alt().c_str());
    }
    report_rate(state, size, limited);
}
BENCHMARK(BM_Push)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg 0: property lists; 1: KORVEL_MTP_NO_PROP_LIST (one ObjectInfo each).
void BM_ListTenThousand(benchmark::State& state) {
    BenchRig rig;
    if (state.range(0)) rig.env.set("KORVEL_MTP_NO_PROP_LIST", "");
    uint32_t many = rig.phone.store().add_folder(ROOT_PARENT, "Many");
    for (int i = 0; i < 10000; ++i)
        rig.phone.store().add_pattern_file(many, strf("IMG_%05d.jpg", i), 1000 + i);
    size_t transactions = 0;
    for (auto _ : state) {
        rig.backend.invalidate(rig.serial);
        size_t before = rig.phone.codes().size();
        auto entries = rig.backend.list_dir(rig.serial, "/sdcard/Many");
        if (!entries.ok() || entries->size() != 10000) state.SkipWithError("listing failed");
        transactions += rig.phone.codes().size() - before;
    }
    state.counters["transactions"] =
        benchmark::Counter(static_cast<double>(transactions), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ListTenThousand)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg 0: whole-device property lists; 1: a walk, folder by folder.
void BM_SearchIndexHundredThousand(benchmark::State& state) {
    BenchRig rig;
    WholeDeviceConfig lists;
    if (state.range(0)) lists.answered.clear();
    serve_whole_device_lists(rig.phone, lists);
    PhoneStore& s = rig.phone.store();
    for (int f = 0; f < 1000; ++f) {
        uint32_t folder = s.add_folder(ROOT_PARENT, strf("Album %03d", f));
        for (int i = 0; i < 99; ++i) s.add_pattern_file(folder, strf("IMG_%03d_%02d.jpg", f, i), i);
    }
    int64_t peak = 0;
    size_t transactions = 0;
    for (auto _ : state) {
        rig.backend.invalidate(rig.serial);
        size_t before = rig.phone.codes().size();
        heap_peak.store(heap_live.load());
        int64_t base = heap_live.load();
        auto found = rig.backend.find(rig.serial, "/", "img_999");
        if (!found.ok() || found->empty()) state.SkipWithError("search failed");
        peak = std::max(peak, heap_peak.load() - base);
        transactions += rig.phone.codes().size() - before;
    }
    state.counters["objects"] = 100000;
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["transactions"] =
        benchmark::Counter(static_cast<double>(transactions), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchIndexHundredThousand)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The host's CPU for one upload into a folder this session has listed, by
// the folder's size: one just made, and one of 3,000. The phone echoes each
// upload as events (ObjectAdded, ObjectPropChanged), as phones do, so the
// kept listing stays and each upload costs the same commands. The simulated
// phone serves on this thread: the time its handlers take is measured and
// taken out, so what is left is the host's own work (the event listener's
// thread included). The figure to hold: an upload into the folder of 3,000
// costs at most 1.5 times the CPU of one into the new folder
// (`host_ratio`); `process_ratio` keeps the phone's part in.
constexpr int kKnownFolderFiles = 3000;
constexpr int kKnownFolderUploads = 30;
constexpr int kKnownFolderRounds = 5;

double process_cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct UploadCpu {
    double process_us = 0;  // per upload
    double host_us = 0;     // per upload, the phone's handlers taken out
    // Per upload: its 5, and from the second on the question about the
    // echo of the one before (it came after the read-back).
    double commands = 0;
};

// `files` pattern files in a new folder, listed, then the uploads.
UploadCpu uploads_into_folder_of(int files, int round) {
    BenchRig rig(false, true);
    auto phone_us = std::make_shared<double>(0);
    for (uint16_t code : {op::GetStorageIDs, op::GetStorageInfo, op::GetObjectHandles,
                          op::GetObjectInfo, op::DeleteObject, op::SendObjectInfo, op::SendObject,
                          op::GetObjectPropValue, op::SetObjectPropValue, op::GetObjectPropList}) {
        std::optional<PhoneOperation> real = rig.phone.operation(code);
        if (!real) continue;
        rig.phone.set_operation(
            code, {real->receives_data, [run = real->run, phone_us](const PhoneRequest& r) {
                       double start = process_cpu_us();
                       PhoneReply reply = run(r);
                       *phone_us += process_cpu_us() - start;
                       return reply;
                   }});
    }
    const std::string folder = strf("Round%d-%d", round, files);
    uint32_t handle = rig.phone.store().add_folder(ROOT_PARENT, folder);
    for (int i = 0; i < files; ++i)
        rig.phone.store().add_pattern_file(handle, strf("IMG_%05d.jpg", i), 1000 + i);
    std::string local = rig.folder / "up.jpg";
    write_file(local, std::string(100'000, 'x'));
    std::shared_ptr<DeviceEvents> events = rig.backend.events_for(rig.serial);
    if (!rig.backend.list_dir(rig.serial, "/sdcard/" + folder).ok()) return {};

    const double phone_before = *phone_us;
    // Only the uploads are timed and counted: the wait for the echo sleeps.
    double total = 0;
    size_t commands = 0;
    for (int i = 0; i < kKnownFolderUploads; ++i) {
        const std::string name = strf("new_%02d.jpg", i);
        const size_t commands_before = rig.phone.codes().size();
        const double start = process_cpu_us();
        Status pushed = rig.backend.push(rig.serial, local, "/sdcard/" + folder + "/" + name);
        total += process_cpu_us() - start;
        commands += rig.phone.codes().size() - commands_before;
        if (!pushed.ok()) return {};
        std::optional<uint32_t> made;
        rig.phone.locked([&](PhoneStore& s) { made = find_named(s, handle, name); });
        if (!made) return {};
        const uint64_t counted = events->changes.load();
        rig.phone.send_event(event::ObjectAdded, {*made});
        rig.phone.send_event(event::ObjectPropChanged, {*made});
        while (events->changes.load() < counted + 2)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const double phone = *phone_us - phone_before;
    return UploadCpu{total / kKnownFolderUploads, (total - phone) / kKnownFolderUploads,
                     static_cast<double>(commands) / kKnownFolderUploads};
}

void BM_UploadCpuByFolderSize(benchmark::State& state) {
    std::vector<double> fresh_host, many_host, fresh_process, many_process, fresh_cmds, many_cmds;
    int round = 0;
    for (auto _ : state) {
        for (int r = 0; r < kKnownFolderRounds; ++r, ++round) {
            UploadCpu fresh = uploads_into_folder_of(0, round);
            UploadCpu many = uploads_into_folder_of(kKnownFolderFiles, round);
            if (fresh.host_us <= 0 || many.host_us <= 0) {
                state.SkipWithError("an upload failed");
                return;
            }
            fresh_host.push_back(fresh.host_us);
            many_host.push_back(many.host_us);
            fresh_process.push_back(fresh.process_us);
            many_process.push_back(many.process_us);
            fresh_cmds.push_back(fresh.commands);
            many_cmds.push_back(many.commands);
        }
    }
    const double fresh = median_of(fresh_host), many = median_of(many_host);
    state.counters["new_host_us"] = fresh;
    state.counters["3000_host_us"] = many;
    state.counters["host_ratio"] = many / fresh;
    state.counters["process_ratio"] = median_of(many_process) / median_of(fresh_process);
    state.counters["new_cmds"] = median_of(fresh_cmds);
    state.counters["3000_cmds"] = median_of(many_cmds);
    if (many > 1.5 * fresh)
        std::fprintf(stderr, "BM_UploadCpuByFolderSize: host ratio %.2f, target <=1.5\n",
                     many / fresh);
}
BENCHMARK(BM_UploadCpuByFolderSize)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
