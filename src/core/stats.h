// The category counts of the current cycle, shown on the dashboard.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/guarded.h"

class StatsManager {
 public:
  using Counts = std::map<std::string, int64_t>;  // sorted by name

  void Update(const std::string& category);
  void Reset();

  // The counts, with their lock held for as long as the handle lives: the statistics
  // request holds it while it briefly takes stateMutex.
  LockGuarded<Counts>::Handle<const Counts> lock() const { return CategoryCounts.lock(); }
  Counts snapshot() const { return CategoryCounts.snapshot(); }

 private:
  LockGuarded<Counts> CategoryCounts;
};
