// The DeviceBackend that serves phones over MTP in this process. It keeps
// the phones it opened in one map behind one mutex, opens a phone on first
// use, runs every operation with the map locked (so operations on all phones
// of one backend run one after the other), throws a phone's session away
// after any failure, and lets a phone go when another Korvel process asks for
// it ("mtp-release" thread). Downloads are cut into partial reads that each
// take the lock on their own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/model.hpp"
#include "mtp/device.hpp"
#include "mtp/transfers.hpp"

namespace korvel_core::mtp {

namespace backend_timing {
inline constexpr std::chrono::milliseconds RELEASE_POLL{100};
inline constexpr size_t DEFAULT_PIECE_MB = 4;
inline constexpr size_t MAX_PIECE_MB = 4095;
}  // namespace backend_timing

// The length of one download piece: KORVEL_MTP_PIECE_MB MiB, at most 4095;
// 0 gives the default, since pieces of no bytes would never finish.
uint32_t piece_length(const Environment& env);

class MtpBackend final : public DeviceBackend {
  public:
    // Serial → open phone, behind the one lock every operation holds.
    struct DeviceMap {
        std::mutex mutex;
        std::map<std::string, MtpDevice> devices;
    };

    // Starts the "mtp-release" thread on a weak reference to the map.
    explicit MtpBackend(Platform platform = Platform::local());
    // Closes every open phone here, on the owner's thread.
    ~MtpBackend() override;
    MtpBackend(const MtpBackend&) = delete;
    MtpBackend& operator=(const MtpBackend&) = delete;

    std::shared_ptr<DeviceEvents> events_for(const std::string& serial);

    // Runs `op` (MtpDevice& → Result<T>) on the phone, opening it first when
    // needed; a failure closes the phone.
    template <class Op>
    auto with_device(const std::string& serial, Op&& op) -> std::invoke_result_t<Op&, MtpDevice&>;
    // As with_device, then counts a change of the phone whatever the outcome.
    template <class Op>
    auto write(const std::string& serial, Op&& op) -> std::invoke_result_t<Op&, MtpDevice&>;

    // One pass of the release thread: closes every phone that another
    // process asked for, unless an operation holds the map.
    static void release_requested(DeviceMap& map);

    Result<std::vector<DeviceInfo>> list_devices() override;
    Result<std::vector<Entry>> list_dir(const std::string& serial,
                                        const std::string& path) override;
    Status pull(const std::string& serial, const std::string& remote,
                const std::string& local) override;
    Status push(const std::string& serial, const std::string& local,
                const std::string& remote) override;
    Status delete_entry(const std::string& serial, const std::string& path, bool is_dir) override;
    Status mkdir(const std::string& serial, const std::string& path) override;
    Status rename(const std::string& serial, const std::string& from,
                  const std::string& to) override;
    Result<std::vector<Entry>> find(const std::string& serial, const std::string& root,
                                    const std::string& query) override;
    void invalidate(const std::string& serial) override;
    std::optional<uint64_t> change_count(const std::string& serial) override;
    Status pull_head(const std::string& serial, const std::string& remote, const std::string& local,
                     uint64_t max_bytes) override;

    // Whether the phone is open now (tests).
    bool is_open(const std::string& serial);

  private:
    // The handle a download started with; a later piece that finds another
    // object under the path fails instead of mixing two files.
    Result<std::optional<uint64_t>> read_piece(const std::string& serial, const std::string& remote,
                                               uint32_t handle, uint64_t offset, uint32_t length,
                                               LocalFile& file);

    std::shared_ptr<DeviceMap> devices_;
    Platform platform_;
};

template <class Op>
auto MtpBackend::with_device(const std::string& serial, Op&& op)
    -> std::invoke_result_t<Op&, MtpDevice&> {
    std::shared_ptr<DeviceEvents> events = events_for(serial);
    std::lock_guard<std::mutex> lock(devices_->mutex);
    auto it = devices_->devices.find(serial);
    if (it == devices_->devices.end()) {
        auto opened = MtpDevice::connect(serial, events, platform_);
        if (!opened.ok()) return std::move(opened).error();
        it = devices_->devices.emplace(serial, std::move(*opened)).first;
    }
    if (events->dirty.exchange(false)) it->second.invalidate();
    auto result = op(it->second);
    // The session may be in any state after a failure; the next operation
    // starts from a fresh one.
    if (!result.ok()) devices_->devices.erase(it);
    return result;
}

template <class Op>
auto MtpBackend::write(const std::string& serial, Op&& op)
    -> std::invoke_result_t<Op&, MtpDevice&> {
    auto result = with_device(serial, std::forward<Op>(op));
    events_for(serial)->changes.fetch_add(1);
    return result;
}

}  // namespace korvel_core::mtp
