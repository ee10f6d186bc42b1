// Seconds since the epoch of a calendar time, as the C library reads it: the
// reference the tests hold dates against.
#pragma once

#include <cstdint>
#include <ctime>

namespace korvel_testing {

// The fields as UTC (timegm) or as local time (mktime, the zone deciding
// whether summer time applies); out-of-range fields are normalised.
inline int64_t calendar_seconds(bool in_utc, int year, int month, int day, int hour, int minute,
                                int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(in_utc ? ::timegm(&t) : ::mktime(&t));
}

}  // namespace korvel_testing
