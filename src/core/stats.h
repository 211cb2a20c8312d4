// The category counts of the current cycle, shown on the dashboard.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct StatsManager {
  std::mutex Mutex;
  std::map<std::string, int64_t> CategoryCounts;  // guarded by Mutex; sorted by name

  void Update(const std::string& category);
  void Reset();
};
