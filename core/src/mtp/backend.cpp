#include "mtp/backend.hpp"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "mtp/bridge.hpp"
#include "mtp/change_events.hpp"
#include "mtp/claim.hpp"
#include "mtp/codes.hpp"
#include "mtp/variables.hpp"
#include "mtp/write_behind.hpp"

namespace korvel_core::mtp {
namespace {

Error changed_during_download() {
    return Error("the file changed on the phone during the download");
}

// The object `handle` as a later session checks it: its size and, where the
// phone tells it, its date. One ObjectInfo tells both unless the object has
// 4 GiB or more, whose size only a property list tells.
Result<MtpBackend::DownloadTarget> describe(MtpDevice& d, uint32_t handle) {
    std::vector<uint8_t> info = KTRY(d.session().command(op::GetObjectInfo, {handle}, true));
    Child seen = parse_object_info(handle, info);
    MtpBackend::DownloadTarget target{handle, d.session().number(), seen.size, seen.modified};
    // A dataset too short to hold the size says nothing about it.
    if (info.size() < OBJECT_INFO_MIN || seen.size == SIZE_UNKNOWN_32)
        target.size = d.objects().object_size(handle);
    return target;
}

// The handle `target` has in this session. Within the session it found the
// object in, the handle must not change; a later session (after the phone
// was let go between pieces) may number objects anew, and the object under
// the path must then be the same file by size and date.
Result<uint32_t> same_object(MtpDevice& d, const std::string& remote,
                             MtpBackend::DownloadTarget& target) {
    uint32_t now = KTRY(d.objects().resolve(remote));
    if (d.session().number() == target.session) {
        if (now != target.handle) return changed_during_download();
        return now;
    }
    MtpBackend::DownloadTarget seen = KTRY(describe(d, now));
    bool dates_differ = target.modified && seen.modified && *target.modified != *seen.modified;
    if (seen.size != target.size || dates_differ) return changed_during_download();
    target.handle = now;
    target.session = d.session().number();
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

std::vector<std::string> MtpBackend::release_requested(DeviceMap& map) {
    std::vector<std::string> released;
    std::unique_lock<std::mutex> lock(map.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        map.pass_missed.store(true);
        return released;
    }
    for (auto it = map.devices.begin(); it != map.devices.end();) {
        if (it->second.release_requested()) {
            released.push_back(it->first);
            it = map.devices.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

Result<MtpDevice*> MtpBackend::open_device(const std::string& serial,
                                           const std::shared_ptr<DeviceEvents>& events) {
    auto it = devices_->devices.find(serial);
    if (it != devices_->devices.end()) return &it->second;
    MtpDevice opened = KTRY(MtpDevice::connect(serial, events, platform_));
    opened.session().set_number(++devices_->sessions);
    return &devices_->devices.emplace(serial, std::move(opened)).first->second;
}

bool MtpBackend::is_attached(const std::string& serial) {
    auto devices = platform_.usb->enumerate();
    if (!devices.ok()) return false;
    return std::any_of(devices->begin(), devices->end(), [&](const usb::DeviceInfo& d) {
        return d.serial == serial &&
               std::any_of(d.interfaces.begin(), d.interfaces.end(),
                           [](const usb::InterfaceInfo& i) { return is_mtp_interface(i); });
    });
}

void MtpBackend::take_changes(DeviceEvents& events, MtpDevice& device) {
    std::vector<ObjectEvent> objects = events.take_objects();
    if (events.dirty.exchange(false))
        device.objects().invalidate();
    else if (!objects.empty())
        judge_change_events(device.objects(), objects);
    // Kept lists are only as good as the events that would correct them.
    if (!events.live.load()) device.objects().drop_folders();
}

void MtpBackend::give_way(const std::string& serial) {
    if (devices_->pass_missed.exchange(false)) (void)release_requested(*devices_);
    // Let go just now, or by the thread since the last piece.
    if (is_open(serial)) return;
    debug_log(
        strf("%s was let go during a download; waiting before the next piece", serial.c_str()),
        *platform_.env);
    platform_.clock->sleep_for(backend_timing::RELEASE_GIVE_WAY);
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
    return with_device(serial, [&](MtpDevice& d) { return d.objects().list_dir(path); });
}

Status MtpBackend::pull(const std::string& serial, const std::string& remote,
                        const std::string& local) {
    AtomicFile file = KTRY(AtomicFile::create(local));
    KTRY_CTX(download(serial, remote, file), "download " + remote);
    return file.commit();
}

Status MtpBackend::download(const std::string& serial, const std::string& remote,
                            AtomicFile& file) {
    DownloadTarget target = KTRY(with_device(serial, [&](MtpDevice& d) -> Result<DownloadTarget> {
        return describe(d, KTRY(d.objects().resolve(remote)));
    }));
    uint32_t piece = piece_length(*platform_.env);
    ByteSink sink = [&](std::span<const uint8_t> bytes) { return file.write(bytes); };
    // One piece's writes run on while the next piece is asked for. Declared
    // after the sink, so that it goes first: going, it writes what it still
    // holds, and the sink must be there for that. A file of one piece has
    // no next piece to overlap and starts no thread; nor does a process
    // that cannot start one, and each piece then writes its own before it
    // returns.
    std::unique_ptr<WriteBehind> carry;
    if (!target.size || *target.size > piece) carry = WriteBehind::start();
    if (carry) carry->begin(sink);
    // A piece that failed because a write failed tells the write's failure.
    auto failed = [&](Error piece_error) -> Error {
        Status written = carry ? carry->finish() : Status();
        return written ? std::move(piece_error) : std::move(written).error();
    };

    // The whole object, once, over whatever the pieces wrote, once it is
    // written: for a phone that cannot read parts of files, and to learn
    // the length of a file whose size nobody says.
    auto whole = [&]() -> Result<uint64_t> {
        if (carry) KTRY(carry->drain());
        KTRY(file.truncate());
        return with_device(serial, [&](MtpDevice& d) -> Result<uint64_t> {
            uint32_t h = KTRY(same_object(d, remote, target));
            return d.transfers().pull_handle_into(h, sink);
        });
    };
    uint64_t offset = 0;
    // Of a file whose size is unknown, a short piece may be all one answer
    // of this phone carries: only a read at the next offset that brings
    // nothing says the file ended.
    while (!target.size || offset < *target.size) {
        // Pieces are where another process of ours gets the phone it asked
        // for; the next piece then opens a fresh session.
        give_way(serial);
        Result<std::optional<uint64_t>> read =
            with_device(serial, [&](MtpDevice& d) -> Result<std::optional<uint64_t>> {
                uint32_t h = KTRY(same_object(d, remote, target));
                auto got = d.transfers().read_partial(h, offset, piece, sink, carry.get());
                if (got.ok() || target.size || offset == 0 || d.session().link_gone()) return got;
                // Some phones refuse a read at the end of a file rather than
                // send nothing; the whole object then tells its length.
                debug_log("a read at " + std::to_string(offset) + " refused (" + got.error().alt() +
                              "); reading the whole object",
                          *platform_.env);
                return std::optional<uint64_t>();
            });
        if (!read) return failed(std::move(read).error());
        std::optional<uint64_t> count = *read;
        if (!count) {
            offset = KTRY(whole());
            break;
        }
        offset += *count;
        if (target.size) {
            if (*count < piece) break;
        } else if (*count == 0) {
            // Nothing at all is also what a phone says that sends no part of
            // any file: the whole object tells whether the file is empty.
            if (offset == 0) offset = KTRY(whole());
            break;
        }
    }
    if (carry) KTRY(carry->finish());
    return check_download_size(offset, target.size);
}

Status MtpBackend::pull_head(const std::string& serial, const std::string& remote,
                             const std::string& local, uint64_t max_bytes) {
    AtomicFile file = KTRY(AtomicFile::create(local));
    uint32_t length =
        static_cast<uint32_t>(std::min<uint64_t>(max_bytes, std::numeric_limits<uint32_t>::max()));
    ByteSink sink = [&](std::span<const uint8_t> bytes) { return file.write(bytes); };
    auto head = [&](MtpDevice& d) -> Result<std::optional<uint64_t>> {
        uint32_t h = KTRY(d.objects().resolve(remote));
        std::optional<uint64_t> got = KTRY(d.transfers().read_partial(h, 0, length, sink));
        if (!got) return got;
        // As much as was asked for, or the whole of a shorter file.
        std::optional<uint64_t> size = d.objects().object_size(h);
        // Without a size, a short answer may be all one answer carries: the
        // head ends where a read brings nothing.
        while (!size && *got < length) {
            std::optional<uint64_t> more = KTRY(
                d.transfers().read_partial(h, *got, length - static_cast<uint32_t>(*got), sink));
            if (!more) return more;
            if (*more == 0) break;
            *got += *more;
        }
        // Nothing at all, of a file of unknown size, confirms nothing: an
        // empty file and a phone that sends no part of any file answer alike.
        if (!size && *got == 0) return std::optional<uint64_t>();
        if (size) size = std::min<uint64_t>(*size, length);
        KTRY(check_download_size(*got, size));
        return got;
    };
    std::optional<uint64_t> count = KTRY_CTX(with_device(serial, head), "download " + remote);
    if (!count) return Error("this phone can't read part of a file over MTP");
    return file.commit();
}

Status MtpBackend::push(const std::string& serial, const std::string& local,
                        const std::string& remote) {
    return write(serial, [&](MtpDevice& d) { return d.transfers().push(local, remote); })
        .context("upload " + remote);
}

Status MtpBackend::delete_entry(const std::string& serial, const std::string& path, bool) {
    return write(serial, [&](MtpDevice& d) { return d.transfers().delete_entry(path); });
}

Status MtpBackend::mkdir(const std::string& serial, const std::string& path) {
    return write(serial, [&](MtpDevice& d) { return d.transfers().mkdir(path); });
}

Status MtpBackend::rename(const std::string& serial, const std::string& from,
                          const std::string& to) {
    return write(serial, [&](MtpDevice& d) { return d.transfers().rename(from, to); });
}

Result<std::vector<Entry>> MtpBackend::find(const std::string& serial, const std::string& root,
                                            const std::string& query) {
    return with_device(serial, [&](MtpDevice& d) { return d.search().find(root, query); });
}

void MtpBackend::invalidate(const std::string& serial) {
    // The map's lock is held across whole operations (a move by copying,
    // a search walk of 40 s, claim retries), and a change seen elsewhere must
    // not wait for them. The next operation on the phone takes the flag and
    // drops the caches before it runs. A phone never opened in this process
    // has no entry, and nothing cached.
    if (std::shared_ptr<DeviceEvents> events = DEVICE_EVENTS().find(serial))
        events->dirty.store(true);
}

std::optional<uint64_t> MtpBackend::change_count(const std::string& serial) {
    std::shared_ptr<DeviceEvents> events = DEVICE_EVENTS().find(serial);
    if (!events || !events->live.load()) return std::nullopt;
    uint64_t count = events->changes.load();
    debug_log(strf("%s: change counter read: %llu", serial.c_str(),
                   static_cast<unsigned long long>(count)),
              *platform_.env);
    return count;
}

}  // namespace korvel_core::mtp
