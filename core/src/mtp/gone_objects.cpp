/*
 * Remembers up to MAX_OBJECTS handles, forgetting the oldest first; a handle noted again keeps its
 * original age.
 */
#include "mtp/gone_objects.hpp"

namespace korvel_core::mtp {

void GoneObjects::note(uint32_t handle) {
    if (!gone_.insert(handle).second) return;
    order_.push_back(handle);
    if (order_.size() <= MAX_OBJECTS) return;
    gone_.erase(order_.front());
    order_.pop_front();
}

}  // namespace korvel_core::mtp
