// How fast the PTP transport moves a download over the simulated link, and
// whether it keeps its queue of IN transfers full while doing so. The driver
// must never be what limits a USB 3 phone: at least 1 GB/s here.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "lib/env.hpp"
#include "mtp/codes.hpp"
#include "mtp/usb_link.hpp"
#include "testing/phone/sim_link.hpp"
#include "testing/phone/sim_phone.hpp"

namespace {

using korvel_core::Status;
using korvel_core::mtp::UsbLink;

constexpr size_t OBJECT_BYTES = size_t{256} << 20;

void BM_StreamIn256MiB(benchmark::State& state) {
    korvel_testing::SimBus bus;  // no fake clock: nothing here ever waits
    korvel_testing::PhoneConfig config;
    config.bulk_packet = 1024;  // a USB 3 phone
    korvel_testing::SimPhone phone(bus, config);
    std::vector<uint8_t> content(OBJECT_BYTES);
    for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<uint8_t>(i >> 12);
    uint32_t handle =
        phone.store().add_file(korvel_testing::ROOT_PARENT, "video.mp4", std::move(content));

    korvel_core::MapEnvironment env;
    auto opened = korvel_testing::open_sim_link(bus, phone, env);
    if (!opened.ok() || !(*opened)->open_session().ok()) {
        state.SkipWithError("could not open the simulated phone");
        return;
    }
    UsbLink& link = **opened;
    const size_t in_flight = korvel_core::mtp::tuning(
        "IN_FLIGHT", korvel_core::mtp::link_timing::DEFAULT_IN_FLIGHT, env);

    size_t fewest_pending = SIZE_MAX;
    uint64_t moved = 0;
    for (auto _ : state) {
        size_t from = phone.device().stats(config.bulk_in).pending_after_completion.size();
        uint64_t received = 0;
        uint8_t seen = 0;
        if (!link.send_command(korvel_core::mtp::op::GetObject, {handle}).ok()) {
            state.SkipWithError("GetObject not sent");
            return;
        }
        auto response = link.stream_in([&](std::span<const uint8_t> bytes) -> Status {
            received += bytes.size();
            seen ^= bytes[0];
            return {};
        });
        benchmark::DoNotOptimize(seen);
        if (!response.ok() || received != OBJECT_BYTES) {
            state.SkipWithError("download failed");
            return;
        }
        moved += received;
        state.PauseTiming();
        // Every completion but the last (the response) carried data; in the
        // last few the rest of the data and the response need fewer
        // transfers than the queue holds, and no more are queued.
        std::vector<size_t> pending = phone.device().stats(config.bulk_in).pending_after_completion;
        for (size_t i = from; i + in_flight < pending.size(); ++i) {
            fewest_pending = std::min(fewest_pending, pending[i]);
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(moved));
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(moved) / 1e6, benchmark::Counter::kIsRate);
    state.counters["fewest_pending"] = static_cast<double>(fewest_pending);
    state.counters["queue_full"] = fewest_pending + 1 >= in_flight ? 1 : 0;
}
BENCHMARK(BM_StreamIn256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
