// The handles one session knows to name no object any more: those it
// deleted itself (with an OK answer), and those the phone, asked about an
// event, said it does not hold. Handles are never reused within a session,
// so an event about one of them can change nothing any cache holds; only an
// ObjectAdded is asked about again, since that is how a phone that did
// reuse a handle would announce it.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_set>

#include "mtp/datasets.hpp"

namespace korvel_core::mtp {

class GoneObjects {
  public:
    // Handles remembered at most; the oldest are forgotten first, and an
    // event about a forgotten one is asked about as any other is.
    static constexpr size_t MAX_OBJECTS = 4096;

    void note(uint32_t handle);
    bool holds(uint32_t handle) const { return gone_.count(handle) > 0; }

  private:
    std::unordered_set<uint32_t, HandleHash> gone_;
    std::deque<uint32_t> order_;  // oldest first
};

}  // namespace korvel_core::mtp
