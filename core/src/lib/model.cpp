#include "lib/model.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <numeric>

#include "lib/text.hpp"

namespace korvel_core {

const char* entry_kind_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::Dir:
            return "Dir";
        case EntryKind::File:
            return "File";
        case EntryKind::Symlink:
            return "Symlink";
        case EntryKind::Other:
            return "Other";
    }
    return "Other";
}

std::string human_size(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";

    // Powers of 1024 under their decimal-looking names; PB is the last, so
    // larger sizes keep growing in PB.
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // to_chars rounds as printf does in the C locale (an exact tie to the
    // even digit: 1280 bytes are 1.2 KB) and, unlike printf, never writes a
    // decimal comma because of the process's locale.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    return std::string(buf, res.ptr) + " " + kUnits[unit];
}

std::string parent_path(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

void sort_entries(std::vector<Entry>& entries) {
    // Lower-case each name once, not once per comparison.
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(to_lower_unicode(e.name));

    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        bool da = entries[a].is_dir(), db = entries[b].is_dir();
        if (da != db) return da;
        // std::string compares bytes as unsigned char, so this is byte order
        // of the UTF-8 text with a shorter prefix first.
        return keys[a] < keys[b];
    });

    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

namespace {

// The zone's distance east of UTC at `t`, in seconds.
long utc_offset_at(time_t t) {
    struct tm local {};
    if (!::localtime_r(&t, &local)) return 0;
    return local.tm_gmtoff;
}

// What mktime gives for `tm` (with tm_isdst -1), without its usual cost:
// glibc's mktime looks at the zone file again (a stat of /etc/localtime) at
// every call, which a listing pays once per dated object, while localtime_r
// keeps the zone it read. Where the offset is the same from a day before to
// a day after, the local time names exactly one instant (no two zones are
// more than 26 hours apart), and mktime would give that one; near a change
// of offset, a skipped or repeated hour, mktime decides.
int64_t local_epoch(struct tm tm) {
    struct tm fields = tm;
    const time_t as_utc = ::timegm(&fields);
    const time_t day = 26 * 3600;
    const long offset = utc_offset_at(as_utc - utc_offset_at(as_utc));
    const time_t t = as_utc - offset;
    for (time_t around : {t, t - day, t - day / 2, t + day / 2, t + day}) {
        if (utc_offset_at(around) != offset) return static_cast<int64_t>(::mktime(&tm));
    }
    return static_cast<int64_t>(t);
}

// The calendar fields, or none when one is out of range. The day is not
// checked against the month: the calendar functions normalise 31 April to
// 1 May, as phones' own clocks would.
std::optional<struct tm> calendar_fields(int32_t year, int32_t month, int32_t day, uint32_t hour,
                                         uint32_t minute, uint32_t second) {
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60)  // 60: a leap second is let through
        return std::nullopt;
    struct tm tm {};
    tm.tm_sec = static_cast<int>(second);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    tm.tm_isdst = -1;
    return tm;
}

constexpr time_t kSecondsPerDay = 24 * 3600;

// The zone's offset where it is the same at noon of day `day` (counted from
// 1970-01-01 as UTC) and every 13 hours to 52 hours either side: a local
// time of that day lies within 14 hours of its UTC reading, and local_epoch
// looks 26 hours around that, so local_epoch would find this offset for
// every time of the day and give the UTC reading less the offset.
std::optional<long> steady_offset(int64_t day) {
    const time_t noon = static_cast<time_t>(day) * kSecondsPerDay + kSecondsPerDay / 2;
    const time_t step = 13 * 3600;
    const long offset = utc_offset_at(noon);
    for (int k = -4; k <= 4; ++k)
        if (k != 0 && utc_offset_at(noon + k * step) != offset) return std::nullopt;
    return offset;
}

}  // namespace

std::optional<int64_t> epoch_from_parts(int32_t year, int32_t month, int32_t day, uint32_t hour,
                                        uint32_t minute, uint32_t second, bool utc,
                                        int32_t offset_minutes) {
    std::optional<struct tm> fields = calendar_fields(year, month, day, hour, minute, second);
    if (!fields) return std::nullopt;
    struct tm tm = *fields;

    int64_t result;
    if (utc) {
        // The offset is the zone's distance east of UTC, so a zone ahead of
        // UTC names an earlier instant.
        result = static_cast<int64_t>(::timegm(&tm)) - static_cast<int64_t>(offset_minutes) * 60;
    } else {
        result = local_epoch(tm);
    }
    // Also catches mktime's failure value -1.
    if (result < 1) return std::nullopt;
    return result;
}

std::optional<int64_t> LocalEpochs::operator()(int32_t year, int32_t month, int32_t day,
                                               uint32_t hour, uint32_t minute, uint32_t second) {
    std::optional<struct tm> fields = calendar_fields(year, month, day, hour, minute, second);
    if (!fields) return std::nullopt;
    const int64_t as_utc = static_cast<int64_t>(::timegm(&*fields));
    const int64_t day_number = as_utc / kSecondsPerDay;  // the year is 1970 or later
    auto [at, fresh] = offsets_.try_emplace(day_number);
    if (fresh) at->second = steady_offset(day_number);
    if (!at->second) return epoch_from_parts(year, month, day, hour, minute, second, false, 0);
    const int64_t result = as_utc - *at->second;
    if (result < 1) return std::nullopt;
    return result;
}

}  // namespace korvel_core
