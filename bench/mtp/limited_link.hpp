// A USB host in front of another whose bulk transfers cross one shared wire
// at a fixed rate, each completing a fixed latency after its last byte: a
// phone on a USB 2 port, for measuring how much of the link the driver uses.
// Completions are held back until then; cancelled transfers come back at
// once. Interrupt endpoints pass straight through.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/usb/usb.hpp"

namespace korvel_bench {

struct LinkModel {
    double bytes_per_second = 40e6;
    std::chrono::microseconds latency{100};
};

class LimitedHost final : public korvel_core::usb::UsbHost {
  public:
    LimitedHost(korvel_core::usb::UsbHost& inner, LinkModel model);
    korvel_core::Result<std::vector<korvel_core::usb::DeviceInfo>> enumerate() override;
    korvel_core::Result<std::unique_ptr<korvel_core::usb::Device>> open(
        const korvel_core::usb::DeviceInfo& device) override;

    // The wire every endpoint of every device shares.
    struct Wire {
        LinkModel model;
        std::mutex mutex;
        std::chrono::steady_clock::time_point free_at{};
    };

  private:
    korvel_core::usb::UsbHost& inner_;
    std::shared_ptr<Wire> wire_;
};

}  // namespace korvel_bench
