// The progress of one task as the host sees it: unit counts and cancellation.
// Every member may be used from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace fp {

class Progress {
  public:
    explicit Progress(int64_t totalUnitCount = 0) : total_(totalUnitCount) {}

    int64_t totalUnitCount() const;
    int64_t completedUnitCount() const;
    void setCompletedUnitCount(int64_t n);
    // Adds to the completed count in one step.
    void addCompletedUnits(int64_t n);

    // Asked for by the host; the task looks at it between its steps.
    void cancel();
    bool isCancelled() const;

  private:
    mutable std::mutex mutex_;
    int64_t total_ = 0;
    int64_t completed_ = 0;
    bool cancelled_ = false;
};

}  // namespace fp
