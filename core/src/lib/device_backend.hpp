// The interface of every phone backend (ADB, MTP in this process, MTP through
// the device host agent). It speaks the plain types of model.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/model.hpp"

namespace korvel_core {

// One phone backend. Every operation blocks until done and may be called from
// several threads at once; implementations serialise internally what needs it.
// All but list_devices name the phone by its serial first.
class DeviceBackend {
  public:
    virtual ~DeviceBackend() = default;

    virtual Result<std::vector<DeviceInfo>> list_devices() = 0;
    virtual Result<std::vector<Entry>> list_dir(const std::string& serial,
                                                const std::string& path) = 0;
    // Writes the phone's `remote` into the local file `local` through an
    // AtomicFile: `local` shows the whole file or stays as it was.
    virtual Status pull(const std::string& serial, const std::string& remote,
                        const std::string& local) = 0;
    virtual Status push(const std::string& serial, const std::string& local,
                        const std::string& remote) = 0;
    virtual Status delete_entry(const std::string& serial, const std::string& path,
                                bool is_dir) = 0;
    virtual Status mkdir(const std::string& serial, const std::string& path) = 0;
    virtual Status rename(const std::string& serial, const std::string& from,
                          const std::string& to) = 0;
    virtual Result<std::vector<Entry>> find(const std::string& serial, const std::string& root,
                                            const std::string& query) = 0;
    // Drops whatever the backend caches about the phone.
    virtual void invalidate(const std::string& serial) { (void)serial; }
    // Grows whenever the phone's contents may have changed; none while no
    // change source runs.
    virtual std::optional<uint64_t> change_count(const std::string& serial) {
        (void)serial;
        return std::nullopt;
    }
    virtual Status pull_head(const std::string& serial, const std::string& remote,
                             const std::string& local, uint64_t max_bytes) = 0;
};

}  // namespace korvel_core
