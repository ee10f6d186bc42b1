// The vocabulary every part of Korvel speaks about phones: folder entries,
// phones found by a scan, and worker messages. The backend interface that
// serves them lives in device_backend.hpp.
#pragma once

#include <cstdint>
#include <map>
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
        // On failure, the whole chain of what went wrong (commands, protocol
        // operations and codes), for the error stream; `text` is the line a
        // person reads.
        std::string detail{};
        // The explorer's connection the operation was started on; the folder
        // to list again is that phone's.
        uint64_t connection = 0;
        // The explorer's number for the operation, so it knows which of the
        // operations still running has ended.
        uint64_t operation = 0;
    };
    std::variant<Devices, Listing, Changed, Finished> msg;
};

// Helpers.
std::string human_size(uint64_t bytes);
std::string parent_path(const std::string& path);
std::string join_path(const std::string& folder, const std::string& name);
void sort_entries(std::vector<Entry>& entries);
std::optional<int64_t> epoch_from_parts(int32_t year, int32_t month, int32_t day, uint32_t hour,
                                        uint32_t minute, uint32_t second, bool utc,
                                        int32_t offset_minutes);

// epoch_from_parts(..., utc = false, 0) for many local times at once, as a
// listing reads them: the zone's offset is looked up once per calendar day,
// and only a day near a change of offset goes through the calendar functions
// for each time. The zone must not change while an instance is in use.
class LocalEpochs {
  public:
    std::optional<int64_t> operator()(int32_t year, int32_t month, int32_t day, uint32_t hour,
                                      uint32_t minute, uint32_t second);

  private:
    // By the day's number since 1970: the zone's distance east of UTC in
    // seconds where it holds from 52 hours before the day's noon to 52 hours
    // after it, else none.
    std::map<int64_t, std::optional<long>> offsets_;
};

}  // namespace korvel_core
