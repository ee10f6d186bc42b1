/*
 * Keeps every scheduled timer as a shared entry in a vector, addressed by its position, and hands
 * back a Handle that cancels that position when cancelled or destroyed. Cancelling only marks the
 * entry and nothing is removed, so indices stay stable and count grows with each schedule.
 */
#include "testing/provider/manual_timers.hpp"

namespace korvel_testing {

class ManualTimers::Handle final : public fp::Timer {
  public:
    // A handle refers back to its factory, so the factory must outlive every handle it gave out.
    Handle(ManualTimers& owner, size_t index) : owner_(owner), index_(index) {}
    ~Handle() override { cancel(); }
    void cancel() override { owner_.cancel(index_); }

  private:
    ManualTimers& owner_;
    size_t index_;
};

std::unique_ptr<fp::Timer> ManualTimers::schedule(Seconds first, Seconds interval, Seconds leeway,
                                                  std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    auto entry = std::make_shared<Entry>();
    entry->info = Scheduled{first, interval, leeway, false};
    entry->handler = std::move(handler);
    timers_.push_back(entry);
    // The index is taken under the same lock as the push, so the third timer scheduled gets index
    // 2.
    return std::make_unique<Handle>(*this, timers_.size() - 1);
}

size_t ManualTimers::count() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

ManualTimers::Scheduled ManualTimers::scheduled(size_t index) const {
    std::lock_guard lock(mutex_);
    return timers_.at(index)->info;
}

bool ManualTimers::fire(size_t index) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        // An index never scheduled throws std::out_of_range from at.
        entry = timers_.at(index);
        if (entry->info.cancelled) return false;
    }
    // Outside the lock: the handler may cancel its own timer.
    entry->handler();
    return true;
}

void ManualTimers::cancel(size_t index) {
    std::lock_guard lock(mutex_);
    timers_.at(index)->info.cancelled = true;
}

}  // namespace korvel_testing
