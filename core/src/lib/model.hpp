// The vocabulary every part of Korvel speaks about phones: folder entries,
// phones found by a scan, the backend interface, and worker messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/error.hpp"

namespace korvel_core {

enum class EntryKind : uint8_t { Dir = 0, File = 1, Symlink = 2, Other = 3 };

const char* entry_kind_name(EntryKind kind);  // "Dir", "File", "Symlink", "Other"

struct Entry {
    std::string name;  // the item's own name, no slash
    std::string path;  // full slash-separated phone path
    EntryKind kind = EntryKind::File;
    uint64_t size = 0;
    std::optional<int64_t> modified;  // seconds since 1970 UTC

    bool is_dir() const { return kind == EntryKind::Dir; }
    bool operator==(const Entry&) const = default;
};

struct DeviceInfo {
    std::string serial;
    std::string name;
    bool operator==(const DeviceInfo&) const = default;
};

class DeviceBackend;

struct Conn {
    std::string serial;
    std::string name;
    const char* label = "";  // "ADB" or "MTP"
    std::shared_ptr<DeviceBackend> backend;
};

// Messages from worker threads to the explorer (many senders, one receiver).
struct BackendMsg {
    struct Devices {
        std::vector<Conn> conns;
    };
    struct Listing {
        std::string path;
        // The explorer's connection the listing was made for; a listing made
        // for an earlier connection, even of the same path, is stale.
        uint64_t connection = 0;
        std::vector<Entry> entries;
        std::optional<std::string> error;  // set instead of entries on failure
    };
    struct Changed {
        std::string serial;
    };
    struct Finished {
        std::optional<std::string> relist;  // folder to list again
        std::string text;                   // the result text, or the error text
        bool failed = false;
    };
    std::variant<Devices, Listing, Changed, Finished> msg;
};

// One phone backend. Every operation blocks until done and may be called from
// several threads at once; implementations serialise internally what needs it.
// All but list_devices name the phone by its serial first.
class DeviceBackend {
  public:
    virtual ~DeviceBackend() = default;

    virtual Result<std::vector<DeviceInfo>> list_devices() = 0;
    virtual Result<std::vector<Entry>> list_dir(const std::string& serial,
                                                const std::string& path) = 0;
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

// Helpers.
std::string human_size(uint64_t bytes);
std::string parent_path(const std::string& path);
std::string join_path(const std::string& folder, const std::string& name);
void sort_entries(std::vector<Entry>& entries);
std::optional<int64_t> epoch_from_parts(int32_t year, int32_t month, int32_t day, uint32_t hour,
                                        uint32_t minute, uint32_t second, bool utc,
                                        int32_t offset_minutes);

}  // namespace korvel_core
