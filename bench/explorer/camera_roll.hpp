// The state both explorer benchmarks draw: a connected MTP phone showing its
// camera folder of `n` photos (every 50th entry a folder), sorted.
#pragma once

#include <string>
#include <vector>

#include "src/app/inner.hpp"

namespace korvel_bench {

inline void show_camera_roll(korvel::Inner& s, std::size_t n) {
    s.serial = "R5CT1234";
    s.device_name = "Galaxy S22";
    s.protocol = "MTP";
    s.path = "/sdcard/DCIM/Camera";
    s.entries.clear();
    s.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = "IMG_20240115_" + std::to_string(100000 + i) + ".jpg";
        auto kind = i % 50 == 0 ? korvel_core::EntryKind::Dir : korvel_core::EntryKind::File;
        s.entries.push_back(
            korvel_core::Entry{name, s.path + "/" + name, kind, 1'000'000 + i * 7919, {}});
    }
    korvel_core::sort_entries(s.entries);
    s.status.show(std::to_string(s.entries.size()) + " items");
}

}  // namespace korvel_bench
