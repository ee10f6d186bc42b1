/*
 * Each count and the cancel flag sit behind one mutex that every accessor takes; cancellation is
 * one-way, as nothing here clears the flag.
 */
#include "finder/platform/progress.hpp"

namespace fp {

int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(int64_t n) {
    std::lock_guard lock(mutex_);
    completed_ = n;
}

void Progress::addCompletedUnits(int64_t n) {
    // One lock around the read and the add keeps concurrent adds from losing units.
    std::lock_guard lock(mutex_);
    completed_ += n;
}

void Progress::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace fp
