// A USB host between the MTP backend and the real one that runs an action
// (stopping the responder by its process id) just before the nth command of
// one operation leaves for the phone, or once a given number of bytes has
// followed that command out: a phone that goes away at a chosen step of a
// transfer, or at a chosen byte of its data, however fast the machine. It
// can also make the phone one that refuses renames.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/usb/usb.hpp"

namespace korvel_testing::peer {

class StopBefore final : public korvel_core::usb::UsbHost {
  public:
    // `after_bytes` 0: just before the nth `op` leaves; otherwise once that
    // many bytes have left after it.
    StopBefore(korvel_core::usb::UsbHost& real, uint16_t op, int nth, std::function<void()> action,
               uint64_t after_bytes = 0)
        : real_(real), op_(op), nth_(nth), action_(std::move(action)), after_bytes_(after_bytes) {}

    korvel_core::Result<std::vector<korvel_core::usb::DeviceInfo>> enumerate() override {
        return real_.enumerate();
    }
    korvel_core::Result<std::unique_ptr<korvel_core::usb::Device>> open(
        const korvel_core::usb::DeviceInfo& device) override {
        auto opened = real_.open(device);
        if (!opened.ok()) return std::move(opened).error();
        return std::unique_ptr<korvel_core::usb::Device>(
            std::make_unique<Device>(*this, std::move(opened).value()));
    }

    // Arms the action once more, for the nth `op` counted from now on (and
    // as many bytes after it as at the start).
    void again(int nth, std::function<void()> action) {
        std::lock_guard lock(mutex_);
        nth_ = nth;
        action_ = std::move(action);
        seen_ = 0;
        counting_ = false;
        sent_ = 0;
    }

    // From now on a rename (SetObjectPropValue of ObjectFileName) reaches
    // the responder as the setting of a property it does not set, which it
    // refuses: a phone that refuses renames.
    void refuse_renames() { refuse_renames_ = true; }

  private:
    static constexpr uint16_t kSetObjectPropValue = 0x9804;
    static constexpr uint16_t kObjectFileName = 0xDC07;
    // DateCreated: umtprd sets no property but the file name.
    static constexpr uint16_t kUnsetProperty = 0xDC08;

    // The largest command container: its header and five parameters.
    static constexpr size_t kLongestCommand = 32;

    // An MTP command container: its own length, type 1, the operation code,
    // the transaction id, then the parameters. Anything else going out is
    // data.
    static bool is_command(const std::vector<uint8_t>& buffer, size_t length) {
        return length >= 12 && length <= kLongestCommand && buffer[4] == 1 && buffer[5] == 0 &&
               (buffer[0] | buffer[1] << 8 | buffer[2] << 16 | uint32_t{buffer[3]} << 24) == length;
    }

    void saw(std::vector<uint8_t>& buffer, size_t length) {
        std::lock_guard lock(mutex_);
        if (!is_command(buffer, length)) {
            if (counting_ && (sent_ += length) >= after_bytes_) {
                counting_ = false;
                action_();
            }
            return;
        }
        uint16_t code = static_cast<uint16_t>(buffer[6] | buffer[7] << 8);
        if (refuse_renames_ && code == kSetObjectPropValue && length >= 20 &&
            (buffer[16] | buffer[17] << 8) == kObjectFileName) {
            buffer[16] = kUnsetProperty & 0xFF;
            buffer[17] = kUnsetProperty >> 8;
        }
        if (code != op_ || ++seen_ != nth_) return;
        if (after_bytes_ == 0) return action_();
        counting_ = true;
    }

    class Endpoint final : public korvel_core::usb::Endpoint {
      public:
        Endpoint(StopBefore& host, std::unique_ptr<korvel_core::usb::Endpoint> real)
            : host_(host), real_(std::move(real)) {}
        const korvel_core::usb::EndpointDescriptor& descriptor() const override {
            return real_->descriptor();
        }
        void submit(std::vector<uint8_t> buffer, size_t length) override {
            if (out()) host_.saw(buffer, length);
            real_->submit(std::move(buffer), length);
        }
        std::optional<korvel_core::usb::Completion> wait(std::chrono::milliseconds t) override {
            return real_->wait(t);
        }
        size_t pending() const override { return real_->pending(); }
        void cancel_all() override { real_->cancel_all(); }
        void interrupt_wait() override { real_->interrupt_wait(); }
        korvel_core::usb::Completion transfer(std::vector<uint8_t> buffer, size_t length,
                                              std::chrono::milliseconds timeout) override {
            if (out()) host_.saw(buffer, length);
            return real_->transfer(std::move(buffer), length, timeout);
        }

      private:
        bool out() const { return (real_->descriptor().address & 0x80) == 0; }
        StopBefore& host_;
        std::unique_ptr<korvel_core::usb::Endpoint> real_;
    };

    class Interface final : public korvel_core::usb::Interface {
      public:
        Interface(StopBefore& host, std::unique_ptr<korvel_core::usb::Interface> real)
            : host_(host), real_(std::move(real)) {}
        const korvel_core::usb::InterfaceInfo& info() const override { return real_->info(); }
        std::vector<korvel_core::usb::EndpointDescriptor> endpoints() const override {
            return real_->endpoints();
        }
        korvel_core::Result<std::unique_ptr<korvel_core::usb::Endpoint>> open_endpoint(
            uint8_t address) override {
            auto opened = real_->open_endpoint(address);
            if (!opened.ok()) return std::move(opened).error();
            return std::unique_ptr<korvel_core::usb::Endpoint>(
                std::make_unique<Endpoint>(host_, std::move(opened).value()));
        }

      private:
        StopBefore& host_;
        std::unique_ptr<korvel_core::usb::Interface> real_;
    };

    class Device final : public korvel_core::usb::Device {
      public:
        Device(StopBefore& host, std::unique_ptr<korvel_core::usb::Device> real)
            : host_(host), real_(std::move(real)) {}
        const korvel_core::usb::DeviceInfo& info() const override { return real_->info(); }
        korvel_core::Result<std::unique_ptr<korvel_core::usb::Interface>> claim(
            uint8_t interface_number) override {
            auto claimed = real_->claim(interface_number);
            if (!claimed.ok()) return std::move(claimed).error();
            return std::unique_ptr<korvel_core::usb::Interface>(
                std::make_unique<Interface>(host_, std::move(claimed).value()));
        }

      private:
        StopBefore& host_;
        std::unique_ptr<korvel_core::usb::Device> real_;
    };

    korvel_core::usb::UsbHost& real_;
    uint16_t op_;
    int nth_;
    std::function<void()> action_;
    uint64_t after_bytes_;
    std::mutex mutex_;
    int seen_ = 0;
    bool counting_ = false;
    uint64_t sent_ = 0;
    std::atomic<bool> refuse_renames_{false};
};

}  // namespace korvel_testing::peer
