// PendingGuard: the pending rule of spiderPending and aiPending as a type.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// The pending rule as a type: the count was raised by whoever handed the unit over;
// the guard lowers it exactly once when the unit ends, whichever way it ends.
class PendingGuard {
 public:
  explicit PendingGuard(std::atomic<int32_t>& counter) : counter_(&counter) {}
  ~PendingGuard() {
    if (counter_) counter_->fetch_sub(1);
  }
  // A unit that waits somewhere else takes its guard along.
  PendingGuard(PendingGuard&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  PendingGuard& operator=(PendingGuard&&) = delete;

 private:
  std::atomic<int32_t>* counter_;
};
