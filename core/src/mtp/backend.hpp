// The DeviceBackend that serves phones over MTP in this process. It keeps
// the phones it opened in one map behind one mutex, opens a phone on first
// use, runs every operation with the map locked (so operations on all phones
// of one backend run one after the other), throws a phone's session away
// after any failure, and lets a phone go when another Korvel process asks for
// it ("mtp-release" thread). Downloads are cut into partial reads that each
// take the lock on their own.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/atomic_file.hpp"
#include "lib/device_backend.hpp"
#include "lib/model.hpp"
#include "mtp/device.hpp"
#include "mtp/transfers.hpp"

namespace korvel_core::mtp {

namespace backend_timing {
inline constexpr std::chrono::milliseconds RELEASE_POLL{100};
// After letting a phone go between two pieces of a download, the time left to
// the process that asked for it: it tries its claim every 100 to 150 ms, and
// must get the phone before the next piece opens it again.
inline constexpr std::chrono::milliseconds RELEASE_GIVE_WAY{300};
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
        // Sessions opened so far; each new one takes the next number.
        uint64_t sessions = 0;
        // A pass of the release thread found the map held by an operation:
        // a download runs the pass itself before its next piece.
        std::atomic<bool> pass_missed{false};
    };

    // Starts the "mtp-release" thread on a weak reference to the map.
    explicit MtpBackend(Platform platform);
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
    // process asked for, unless an operation holds the map; gives the
    // serials of the phones it closed.
    static std::vector<std::string> release_requested(DeviceMap& map);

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
    // One pass of the release thread, now (tests).
    void release_pass() { (void)release_requested(*devices_); }

    // What a download reads: the object it found, in which session, and
    // what tells that object from another one in a later session.
    struct DownloadTarget {
        uint32_t handle = 0;
        uint64_t session = 0;
        std::optional<uint64_t> size;
        std::optional<int64_t> modified;
    };

  private:
    // Before an operation: drops the phone's caches when the phone changed
    // other than by this session's own hand, and the folders' children when
    // its changes are not reported.
    static void take_changes(DeviceEvents& events, MtpDevice& device);
    Status download(const std::string& serial, const std::string& remote, AtomicFile& file);
    // Runs the release pass the thread missed while a piece held the map;
    // when the phone was let go, leaves the asker time to claim it.
    void give_way(const std::string& serial);
    Result<MtpDevice*> open_device(const std::string& serial,
                                   const std::shared_ptr<DeviceEvents>& events);
    // Whether a phone with this serial and an MTP interface is on the bus.
    bool is_attached(const std::string& serial);

    std::shared_ptr<DeviceMap> devices_;
    Platform platform_;
};

template <class Op>
auto MtpBackend::with_device(const std::string& serial, Op&& op)
    -> std::invoke_result_t<Op&, MtpDevice&> {
    std::shared_ptr<DeviceEvents> events = events_for(serial);
    std::lock_guard<std::mutex> lock(devices_->mutex);
    bool was_open = devices_->devices.count(serial) > 0;
    MtpDevice* device = KTRY(open_device(serial, events));
    take_changes(*events, *device);
    uint64_t sent = device->session().commands_sent();
    auto result = op(*device);
    if (result.ok()) return result;
    // A session kept from before the phone was unplugged fails at its first
    // command without reaching anyone: nothing changed, so the operation
    // runs once more on a fresh session. Once a command went out, it may
    // have changed something, and is never repeated.
    bool unsent =
        was_open && device->session().link_gone() && device->session().commands_sent() == sent;
    // The session may be in any state after a failure; the next operation
    // starts from a fresh one.
    devices_->devices.erase(serial);
    // A phone that is still away is reported as such, not looked for anew.
    if (!unsent || !is_attached(serial)) return result;
    auto reopened = open_device(serial, events);
    if (!reopened.ok()) return result;
    result = op(**reopened);
    if (!result.ok()) devices_->devices.erase(serial);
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
