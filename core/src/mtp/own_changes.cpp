/*
 * Records when this session last changed each handle, so that an event about it within ECHO_WINDOW
 * reads as that change's echo. The map stays at most MAX_OBJECTS: expired entries go first, then
 * the single oldest.
 */
#include "mtp/own_changes.hpp"

#include <algorithm>

namespace korvel_core::mtp {

void OwnChanges::note(uint32_t handle, Clock::TimePoint now) {
    // Only a handle not yet held makes room; noting a known handle again just moves its time
    // forward.
    if (changed_.size() >= MAX_OBJECTS && !changed_.count(handle)) forget_oldest(now);
    changed_[handle] = now;
}

bool OwnChanges::explains(uint32_t handle, Clock::TimePoint now) const {
    auto it = changed_.find(handle);
    return it != changed_.end() && now - it->second <= ECHO_WINDOW;
}

void OwnChanges::forget_oldest(Clock::TimePoint now) {
    // Whatever is past the window goes; when nothing is, the oldest one.
    std::erase_if(changed_, [&](const auto& e) { return now - e.second > ECHO_WINDOW; });
    if (changed_.size() < MAX_OBJECTS) return;
    auto oldest =
        std::min_element(changed_.begin(), changed_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    changed_.erase(oldest);
}

}  // namespace korvel_core::mtp
