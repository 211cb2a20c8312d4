// LogThrottle: at most one line a minute for one kind of repeated failure, and a count
// of the ones held back in between. A database that refuses every search would
// otherwise write a line per request and push everything else out of the live log.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/clock.h"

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
