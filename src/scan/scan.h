// Scan control: when a cycle starts, what it resets and starts, how its end is
// detected, the stop request, and the popularity update at the end of a cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.h"

// The tasks a cycle starts. Start-up wires in the zone harvest and the submitted-URL
// reader; tests wire in doubles.
struct CycleTasks {
  std::function<void(const std::string& zone, const std::string& server)> harvest;
  std::function<void()> submitted;
};
void setCycleTasks(CycleTasks tasks);

// Keeps nextRunTime one schedule interval after lastRun (monotonic clock).
void calcNextRun(TimePoint now = Clock::now());

// One scheduler tick: starts a scan when one is due. schedulerLoop() calls it every 10 s.
void schedulerTick(TimePoint now = Clock::now());
[[noreturn]] void schedulerLoop();

// Starts a cycle unless one is running; returns once its tasks are started.
void triggerScan();
// Asks every worker to drop its remaining work.
void stopScan();
// Recomputes every page's popularity score.
void updatePageRank();
// Writes the ending cycle's figures to the cycle history (scan_cycles), and a complete
// cycle's hosts to the network's history (recordHostHistory). When the database cannot
// take them, logs one line; nothing else is lost. Returns whether the network's history
// has the cycle.
bool recordCycle(bool complete);
// Records the complete cycle that started at `started` (seconds since the epoch, as in
// scan_cycles) in the network's history (host_history), one row per host, and sets the
// metrics of hosts new, gone and back. When the database cannot take it, logs one line
// and returns false.
bool recordHostHistory(double started);
// Removes history rows older than history_days, kHistoryPruneBatch rows per statement;
// returns how many were removed.
int64_t pruneHostHistory();
inline constexpr int64_t kHistoryPruneBatch = 5000;

// The completion check; watchdogLoop() runs one every 5 s.
class Watchdog {
 public:
  void check();
  int64_t idleSeconds() const { return idleSeconds_; }

 private:
  int64_t idleSeconds_ = 0;
};
[[noreturn]] void watchdogLoop();
