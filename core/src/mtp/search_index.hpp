// The whole-phone search index of one session and the instant it was built.
// It serves searches for a minute; every change made through the session,
// and every change event, drops it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lib/clock.hpp"
#include "lib/model.hpp"

namespace korvel_core::mtp {

class SearchIndex {
  public:
    using List = std::shared_ptr<const std::vector<Entry>>;
    static constexpr std::chrono::seconds LIFETIME{60};

    // The index when one was built less than LIFETIME before `now`, else
    // null. Shared, not copied.
    List fresh(Clock::TimePoint now) const {
        if (built_ && now - built_->first < LIFETIME) return built_->second;
        return nullptr;
    }
    void keep(Clock::TimePoint built, List index) { built_.emplace(built, std::move(index)); }
    void drop() { built_.reset(); }
    bool held() const { return built_.has_value(); }

  private:
    std::optional<std::pair<Clock::TimePoint, List>> built_;
};

}  // namespace korvel_core::mtp
