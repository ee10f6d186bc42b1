// The Unix time of a minute of local time, as the phone's `ls` prints it.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t local_minute(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}
