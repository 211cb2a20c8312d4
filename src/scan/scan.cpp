#include "scan/scan.h"

#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/run_state.h"
#include "core/tasks.h"
#include "search/search.h"
#include "store/store.h"

namespace {

std::mutex tasksMutex;
CycleTasks cycleTasks;  // guarded by tasksMutex

// How long the end of a cycle waits for the search index to take the cycle's pages
// (a rebuild of the whole index may be under way).
constexpr auto kIndexWait = std::chrono::minutes(10);

// hours * 3600 + minutes * 60 seconds, kept within what the clock can add without
// overflowing (a century either way is "never" for a scheduler).
std::chrono::seconds scheduleInterval(int64_t hours, int64_t minutes) {
  constexpr int64_t kLimit = 100LL * 366 * 24 * 3600;
  __int128 total = static_cast<__int128>(hours) * 3600 + static_cast<__int128>(minutes) * 60;
  if (total > kLimit) total = kLimit;
  if (total < -kLimit) total = -kLimit;
  return std::chrono::seconds(static_cast<int64_t>(total));
}

}  // namespace

void setCycleTasks(CycleTasks tasks) {
  std::lock_guard lock(tasksMutex);
  cycleTasks = std::move(tasks);
}

void calcNextRun(TimePoint now) {
  int64_t h, m;
  {
    const auto live = cfg.read();
    h = live->ScheduleHours;
    m = live->ScheduleMinutes;
  }
  auto state = stateMutex.lock();
  if (h == 0 && m == 0) {
    state->nextRunTime = kZeroTime;
    return;
  }
  auto interval = scheduleInterval(h, m);
  if (state->lastRun == kZeroTime) state->lastRun = now;
  state->nextRunTime = state->lastRun + interval;
  if (state->nextRunTime < now) {
    state->lastRun = now;
    state->nextRunTime = now + interval;
  }
}

void schedulerTick(TimePoint now) {
  const ScanFlags flags = stateMutex.snapshot();
  if (flags.daemonEnabled && !flags.isScanning && flags.nextRunTime != kZeroTime &&
      now > flags.nextRunTime) {
    logMsg("[⏰ SCHEDULE] Scheduled time reached. Starting scan.");
    triggerScan();
  }
}

void schedulerLoop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    try {
      schedulerTick();
    } catch (const std::exception& e) {
      logMsg("[❌ SCHEDULE] Scheduler tick failed: %s", e.what());
    }
  }
}

void triggerScan() {
  {
    auto state = stateMutex.lock();
    if (state->isScanning) {
      state.unlock();
      logMsg("[⚠️ SYSTEM] Scan is already running. Ignoring trigger.");
      return;
    }
    state->isScanning = true;
    state->lastRun = Clock::now();
  }
  calcNextRun();
  stopRequested.store(0);
  logMsg("[🔄 SYSTEM] Initiating New Multi-Zone Scan Cycle...");

  resetCycle();
  metrics::cycleStarted();

  std::vector<std::string> zones, servers;
  {
    const auto live = cfg.read();
    zones = live->ZoneNames.value_or(std::vector<std::string>{});
    servers = live->StartServers.value_or(std::vector<std::string>{});
  }
  CycleTasks tasks;
  {
    std::lock_guard lock(tasksMutex);
    tasks = cycleTasks;
  }

  for (const auto& zone : zones) {
    for (const auto& server : servers) {
      spiderPending.fetch_add(1);
      // Nothing wired in, or no thread for the harvest: the unit ends at once, so the
      // cycle still ends when the rest of its work does.
      if (!tasks.harvest || !startTask("dns/zone", [harvest = tasks.harvest, zone, server] {
            harvest(zone, server);
          }))
        spiderPending.fetch_sub(1);
    }
  }
  if (tasks.submitted) startTask("submitted", tasks.submitted);
}

void stopScan() {
  stopRequested.store(1);
  logMsg("[🛑 SYSTEM] Emergency Stop Requested! Draining queues...");
}

void updatePageRank() {
  if (!dbGlobal) return;
  (void)dbGlobal->exec(sql::kUpdatePageRank);
  // Searches rank by the new scores from now on.
  search::loadPopularity(*dbGlobal);
}

void Watchdog::check() {
  if (!stateMutex.snapshot().isScanning) return;
  int32_t spider = spiderPending.load();
  int32_t ai = aiPending.load();
  int32_t stop = stopRequested.load();
  size_t spiderJobs = spiderQueue.size();
  size_t aiJobs = aiQueue.size();

  if (spider != 0 || ai != 0 || spiderJobs != 0 || aiJobs != 0) {
    idleSeconds_ = 0;
    return;
  }
  idleSeconds_ += 5;
  if (idleSeconds_ < 15 && stop != 1) return;

  if (stop == 1) {
    logMsg("[🛑 SYSTEM] Scan aborted successfully.");
  } else {
    logMsg("[✅ SYSTEM] Scan Cycle Complete!");
    logMsg("[🔄 SYSTEM] Updating PageRank scores...");
    updatePageRank();
  }
  // Every page stored in the cycle is searchable before the cycle is over.
  if (!search::waitUntilIndexed(kIndexWait))
    logMsg("[⚠️ SEARCH] The search index is still catching up with the cycle's pages.");
  const bool recorded = recordCycle(stop != 1);
  stateMutex.lock()->isScanning = false;
  idleSeconds_ = 0;
  // After the cycle is over, so that a scan is never refused for it; only after a cycle
  // the history has, so a database that is down costs one line, not two.
  if (recorded) pruneHostHistory();
}

void watchdogLoop() {
  Watchdog watchdog;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    try {
      watchdog.check();
    } catch (const std::exception& e) {
      logMsg("[❌ SYSTEM] Watchdog check failed: %s", e.what());
    }
  }
}
