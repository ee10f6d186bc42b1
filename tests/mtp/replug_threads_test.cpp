// The simulated bus from several threads at once, as the MTP tests use it: a
// host thread enumerating and opening devices (the change watcher, a
// connect) while the phone is plugged back in (by the test, or by the phone
// itself in the middle of a data phase). Neither may wait on the other for
// ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "testing/phone/sim_phone.hpp"

namespace korvel_testing {
namespace {

constexpr int kReplugs = 1000;
// Far more than the work takes, even under ThreadSanitizer.
constexpr std::chrono::seconds kLimit{30};

TEST(SimPhoneThreads, ReplugWhileTheHostEnumeratesAndOpensNeverHangs) {
    SimBus bus;
    SimPhone phone(bus);
    std::atomic<bool> replugging = true;
    std::atomic<size_t> opened = 0;

    // The last round starts after the replugs ended, so the host opens the
    // phone at least once however the two threads were scheduled.
    auto host = std::async(std::launch::async, [&] {
        for (bool last = false; !last;) {
            last = !replugging;
            auto devices = bus.enumerate();
            if (!devices.ok()) continue;
            for (const usb::DeviceInfo& info : *devices) {
                // A device can go between the two calls; only a hang counts.
                if (bus.open(info).ok()) ++opened;
            }
        }
    });
    auto plugger = std::async(std::launch::async, [&] {
        for (int i = 0; i < kReplugs; ++i) phone.replug();
        replugging = false;
    });

    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    if (plugger.wait_until(deadline) != std::future_status::ready ||
        host.wait_until(deadline) != std::future_status::ready) {
        // The stuck threads can be neither joined nor left behind.
        std::fprintf(stderr, "replug and enumerate still wait on each other after %lld s\n",
                     static_cast<long long>(kLimit.count()));
        std::_Exit(EXIT_FAILURE);
    }
    EXPECT_GT(opened.load(), 0u);
    auto devices = bus.enumerate();
    ASSERT_TRUE(devices.ok());
    ASSERT_EQ(devices->size(), 1u) << "only the phone plugged in last is on the bus";
    EXPECT_EQ(devices->front().serial, phone.config().serial);
}

}  // namespace
}  // namespace korvel_testing
