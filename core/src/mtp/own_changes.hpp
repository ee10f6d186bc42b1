// The objects one session itself has just created, renamed, moved or
// deleted, and when. The phone reports Korvel's own changes back as change
// events like anyone else's; an event about an object in here is taken for
// the echo of that change, and the caches (which Korvel mended itself) stay.
// An event about any other object, or one about an own object long after
// the change, still drops them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "lib/clock.hpp"
#include "mtp/datasets.hpp"

namespace korvel_core::mtp {

class OwnChanges {
  public:
    // How long after Korvel changed an object an event about it counts as
    // the echo of that change. Phones report a change within moments; an
    // event later than this is taken as someone else's change to the same
    // object.
    static constexpr std::chrono::seconds ECHO_WINDOW{10};
    // Objects remembered at most; older ones are forgotten first, and an
    // event about a forgotten object drops the caches as any other does.
    static constexpr size_t MAX_OBJECTS = 4096;

    void note(uint32_t handle, Clock::TimePoint now);
    // Whether this session changed `handle` within ECHO_WINDOW before `now`.
    bool explains(uint32_t handle, Clock::TimePoint now) const;
    // Whether it so changed every object in `objects`.
    bool explain(std::span<const uint32_t> objects, Clock::TimePoint now) const {
        return std::all_of(objects.begin(), objects.end(),
                           [&](uint32_t h) { return explains(h, now); });
    }

  private:
    void forget_oldest(Clock::TimePoint now);

    std::unordered_map<uint32_t, Clock::TimePoint, HandleHash> changed_;
};

}  // namespace korvel_core::mtp
