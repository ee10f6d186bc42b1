#include "mtp/backend.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "mtp/claim.hpp"

namespace korvel_core::mtp {
namespace {

// The handle and size a download starts from.
struct DownloadStart {
    uint32_t handle = 0;
    std::optional<uint64_t> size;
};

Result<uint32_t> resolve_same(MtpDevice& device, const std::string& remote, uint32_t handle) {
    uint32_t now = KTRY(device.resolve(remote));
    if (now != handle) return Error("the file changed on the phone during the download");
    return now;
}

}  // namespace

uint32_t piece_length(const Environment& env) {
    size_t mb = tuning("PIECE_MB", backend_timing::DEFAULT_PIECE_MB, env);
    if (mb == 0) mb = backend_timing::DEFAULT_PIECE_MB;
    mb = std::min(mb, backend_timing::MAX_PIECE_MB);
    return static_cast<uint32_t>(mb * 1024 * 1024);
}

MtpBackend::MtpBackend(Platform platform)
    : devices_(std::make_shared<DeviceMap>()), platform_(platform) {
    // Detached, holding only a weak reference: the thread must neither keep
    // the map alive nor make the backend's destruction wait for its sleep.
    // It ends at its first pass after the map is gone.
    std::weak_ptr<DeviceMap> weak = devices_;
    try {
        std::thread([weak] {
            pthread_setname_np(pthread_self(), "mtp-release");
            for (;;) {
                std::this_thread::sleep_for(backend_timing::RELEASE_POLL);
                std::shared_ptr<DeviceMap> map = weak.lock();
                if (!map) return;
                release_requested(*map);
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread, phones are simply not let go on request.
    }
}

MtpBackend::~MtpBackend() {
    // The release thread may hold the map a moment longer; the phones must
    // close here, while the USB host and everything else they use still
    // exist.
    std::lock_guard<std::mutex> lock(devices_->mutex);
    devices_->devices.clear();
}

void MtpBackend::release_requested(DeviceMap& map) {
    std::unique_lock<std::mutex> lock(map.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (auto it = map.devices.begin(); it != map.devices.end();) {
        if (it->second.release && it->second.release->requested())
            it = map.devices.erase(it);
        else
            ++it;
    }
}

std::shared_ptr<DeviceEvents> MtpBackend::events_for(const std::string& serial) {
    return device_events(serial);
}

bool MtpBackend::is_open(const std::string& serial) {
    std::lock_guard<std::mutex> lock(devices_->mutex);
    return devices_->devices.count(serial) > 0;
}

Result<std::vector<DeviceInfo>> MtpBackend::list_devices() {
    std::vector<usb::DeviceInfo> devices = KTRY_CTX(platform_.usb->enumerate(), "USB enumerate");
    std::vector<DeviceInfo> out;
    for (const usb::DeviceInfo& d : devices) {
        if (d.serial.empty()) continue;
        bool mtp = std::any_of(d.interfaces.begin(), d.interfaces.end(),
                               [](const usb::InterfaceInfo& i) { return is_mtp_interface(i); });
        if (mtp) out.push_back(DeviceInfo{d.serial, d.product.empty() ? d.serial : d.product});
    }
    // A phone the bridge could not open gets another chance once it has been
    // unplugged.
    std::vector<std::string> attached;
    for (const DeviceInfo& d : out) attached.push_back(d.serial);
    icc::forget_unplugged(attached);
    return out;
}

Result<std::vector<Entry>> MtpBackend::list_dir(const std::string& serial,
                                                const std::string& path) {
    return with_device(serial, [&](MtpDevice& d) { return d.list_dir(path); });
}

Result<std::optional<uint64_t>> MtpBackend::read_piece(const std::string& serial,
                                                       const std::string& remote, uint32_t handle,
                                                       uint64_t offset, uint32_t length,
                                                       LocalFile& file) {
    return with_device(serial, [&](MtpDevice& d) -> Result<std::optional<uint64_t>> {
        uint32_t h = KTRY(resolve_same(d, remote, handle));
        return d.read_partial(h, offset, length, file.sink());
    });
}

Status MtpBackend::pull(const std::string& serial, const std::string& remote,
                        const std::string& local) {
    LocalFile file = KTRY(LocalFile::create(local));
    DownloadStart start = KTRY(with_device(serial, [&](MtpDevice& d) -> Result<DownloadStart> {
        uint32_t h = KTRY(d.resolve(remote));
        return DownloadStart{h, d.object_size(h)};
    }));
    uint32_t piece = piece_length(*platform_.env);

    uint64_t offset = 0;
    while (!start.size || offset < *start.size) {
        std::optional<uint64_t> count =
            KTRY(read_piece(serial, remote, start.handle, offset, piece, file));
        if (!count) {
            // The phone cannot read parts of files: the whole object, once.
            KTRY(file.truncate());
            KTRY(with_device(serial, [&](MtpDevice& d) -> Status {
                uint32_t h = KTRY(resolve_same(d, remote, start.handle));
                return d.pull_handle_into(h, file.sink());
            }));
            return file.finish();
        }
        offset += *count;
        if (*count < piece) break;
    }
    if (start.size && offset != *start.size)
        return errorf("download ended early (%llu of %llu bytes)", (unsigned long long)offset,
                      (unsigned long long)*start.size);
    return file.finish();
}

Status MtpBackend::pull_head(const std::string& serial, const std::string& remote,
                             const std::string& local, uint64_t max_bytes) {
    LocalFile file = KTRY(LocalFile::create(local));
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(max_bytes, 0xFFFFFFFF));
    std::optional<uint64_t> count =
        KTRY(with_device(serial, [&](MtpDevice& d) -> Result<std::optional<uint64_t>> {
            uint32_t h = KTRY(d.resolve(remote));
            return d.read_partial(h, 0, length, file.sink());
        }));
    if (!count) return Error("this phone can't read part of a file over MTP");
    return file.finish();
}

Status MtpBackend::push(const std::string& serial, const std::string& local,
                        const std::string& remote) {
    return write(serial, [&](MtpDevice& d) { return d.push(local, remote); });
}

Status MtpBackend::delete_entry(const std::string& serial, const std::string& path, bool) {
    return write(serial, [&](MtpDevice& d) { return d.delete_entry(path); });
}

Status MtpBackend::mkdir(const std::string& serial, const std::string& path) {
    return write(serial, [&](MtpDevice& d) { return d.mkdir(path); });
}

Status MtpBackend::rename(const std::string& serial, const std::string& from,
                          const std::string& to) {
    return write(serial, [&](MtpDevice& d) { return d.rename(from, to); });
}

Result<std::vector<Entry>> MtpBackend::find(const std::string& serial, const std::string& root,
                                            const std::string& query) {
    return with_device(serial, [&](MtpDevice& d) { return d.find(root, query); });
}

void MtpBackend::invalidate(const std::string& serial) {
    std::lock_guard<std::mutex> lock(devices_->mutex);
    auto it = devices_->devices.find(serial);
    if (it != devices_->devices.end()) it->second.invalidate();
}

std::optional<uint64_t> MtpBackend::change_count(const std::string& serial) {
    std::shared_ptr<DeviceEvents> events = DEVICE_EVENTS().find(serial);
    if (!events || !events->live.load()) return std::nullopt;
    return events->changes.load();
}

}  // namespace korvel_core::mtp
