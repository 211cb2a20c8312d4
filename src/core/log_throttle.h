// LogThrottle: at most one line a minute for one kind of repeated failure, and a count
// of the ones held back in between. A database that refuses every search would
// otherwise write a line per request and push everything else out of the live log.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/log.h"

class LogThrottle {
 public:
  static constexpr std::chrono::seconds kInterval{60};

  struct Decision {
    bool log = false;        // this failure gets its line
    int64_t suppressed = 0;  // failures held back since the previous line (when log)
  };

  // A failure at `now`: the first, and the first a minute or more after the last line,
  // is logged; the others are counted.
  Decision note(TimePoint now) {
    std::lock_guard lock(mu_);
    if (logged_ && now - last_ < kInterval) {
      ++suppressed_;
      return {};
    }
    Decision d{true, suppressed_};
    logged_ = true;
    last_ = now;
    suppressed_ = 0;
    return d;
  }

 private:
  std::mutex mu_;
  bool logged_ = false;
  TimePoint last_{};
  int64_t suppressed_ = 0;
};

// "[❌ TAG] What failed: error" for a failure of a kind that `throttle` counts: the
// first of a minute gets its line, carrying the count of those held back since the last.
inline void logThrottled(LogThrottle& throttle, const char* tag, const char* what,
                         const std::string& error) {
  LogThrottle::Decision d = throttle.note(Clock::now());
  if (!d.log) return;
  if (d.suppressed == 0)
    logMsg("[❌ %s] %s failed: %s", tag, what, error.c_str());
  else
    logMsg("[❌ %s] %s failed: %s (%lld more failures in the last minute not logged)", tag, what,
           error.c_str(), static_cast<long long>(d.suppressed));
}
