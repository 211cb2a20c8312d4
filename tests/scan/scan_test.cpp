/*
 * Checks when scans start and how they end, without waiting for real time. The scheduling tests
 * pass made-up times to calcNextRun() and schedulerTick() and read the result from a snapshot of
 * the run state. The cycle tests start a scan with triggerScan() and step a Watchdog by hand,
 * where each check() stands for one look at the pending counts and queues. Run state, settings and
 * log are shared by the whole process, so the fixture resets them before each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "core/pending.h"
#include "core/run_state.h"
#include "core/tasks.h"
#include "scan/scan.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono;

namespace {

void setSchedule(int64_t h, int64_t m) {
  auto live = cfg.write();
  live->ScheduleHours = h;
  live->ScheduleMinutes = m;
}

TimePoint nextRun() {
  return stateMutex.snapshot().nextRunTime;
}

bool scanning() {
  return stateMutex.snapshot().isScanning;
}

// All times derive from t0, so a test can move hours ahead by adding to it.
class Scheduling : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log path is set first, so that what the later steps log lands in the test's own folder.
    setLogFilePathForTesting(dir.path() + "/daemon.log");
    resetRunState();
    clearLog();
    setCycleTasks({});
  }
  TempDir dir;
  const TimePoint t0 = Clock::now();
};

TEST_F(Scheduling, FirstRunFallsOneIntervalAfterStartUp) {
  setSchedule(12, 0);
  calcNextRun(t0);
  EXPECT_EQ(nextRun(), t0 + hours(12));
  schedulerTick(t0 + hours(12));  // not strictly after
  EXPECT_FALSE(scanning());
  schedulerTick(t0 + hours(12) + seconds(1));
  EXPECT_TRUE(scanning());
  EXPECT_TRUE(logContains("[⏰ SCHEDULE] Scheduled time reached. Starting scan."));
}

// kZeroTime stands for "no run planned", not for a time long past: even a tick 1000 hours later
// starts nothing.
TEST_F(Scheduling, ZeroIntervalSchedulesNothing) {
  setSchedule(0, 0);
  calcNextRun(t0);
  EXPECT_EQ(nextRun(), kZeroTime);
  schedulerTick(t0 + hours(1000));
  EXPECT_FALSE(scanning());
}

// With -5 minutes the next run falls at t0 - 5 min, so a tick at t0 itself is already past it.
TEST_F(Scheduling, NegativeIntervalIsAlwaysDue) {
  setSchedule(0, -5);
  calcNextRun(t0);
  EXPECT_LT(nextRun(), t0);
  schedulerTick(t0);
  EXPECT_TRUE(scanning());
}

// The first call plans t0 + 1 h, long gone at t0 + 5 h. The new run is planned for t0 + 6 h, so
// enabling does not set off an overdue scan at once.
TEST_F(Scheduling, ReEnablingAfterALongPauseWaitsOneInterval) {
  setSchedule(1, 0);
  calcNextRun(t0);
  TimePoint later = t0 + hours(5);
  calcNextRun(later);  // what enabling the scheduler does
  EXPECT_EQ(nextRun(), later + hours(1));
}

// At t0 + 60 min, an interval of 90 minutes counted from t0 is still ahead and is kept. One of 30
// minutes would have ended at t0 + 30 min, already past, so it counts from the present moment
// instead: 60 + 30 = 90 minutes after t0.
TEST_F(Scheduling, ShortenedIntervalCountsFromTheLastStart) {
  setSchedule(2, 0);
  calcNextRun(t0);
  setSchedule(0, 90);
  calcNextRun(t0 + hours(1));
  EXPECT_EQ(nextRun(), t0 + minutes(90));
  setSchedule(0, 30);
  calcNextRun(t0 + hours(1));
  EXPECT_EQ(nextRun(), t0 + hours(1) + minutes(30));
}

TEST_F(Scheduling, DisabledSchedulerStartsNothing) {
  // The negative interval makes a run overdue, so the disabled flag alone holds the scan back.
  setSchedule(0, -1);
  calcNextRun(t0);
  // The handle from lock() is a temporary that ends with this statement, so the lock is free again
  // when schedulerTick() runs.
  stateMutex.lock()->daemonEnabled = false;
  schedulerTick(t0 + hours(1));
  EXPECT_FALSE(scanning());
}

// Hours and minutes at the top of int64_t would overflow if simply converted and added, and a
// wrapped result could land before t0 and count as due.
TEST_F(Scheduling, HugeSettingsDoNotOverflow) {
  setSchedule(INT64_MAX, INT64_MAX);
  calcNextRun(t0);
  EXPECT_GT(nextRun(), t0);
}

// Two zones and three servers make six harvests per trigger, plus one submission task. The tasks
// stay empty unless a test sets its own.
class Cycle : public Scheduling {
 protected:
  void SetUp() override {
    Scheduling::SetUp();
    auto live = cfg.write();
    live->ZoneNames = std::vector<std::string>{"a.", "b."};
    live->StartServers = std::vector<std::string>{"s1", "s2", "s3"};
  }
};

TEST_F(Cycle, TriggerResetsStateAndStartsOneHarvestPerZoneAndServer) {
  std::mutex mu;
  std::vector<std::string> started;
  std::atomic<int> submitted{0};
  setCycleTasks({[&](const std::string& z, const std::string& s) {
                   // Declared before the lock, the guard is destroyed after it: the pending count
                   // drops only once the entry is in the list. When the count reads 0 below, no
                   // harvest is still writing.
                   PendingGuard g(spiderPending);
                   std::lock_guard lock(mu);
                   started.push_back(z + "@" + s);
                 },
                 [&] { submitted++; }});
  sitesActive = 5;
  sitesOffline = 5;
  mediaFound = 5;
  globalStats.Update("Gaming");
  visitedWeb.insertIfAbsent("http://x/");
  stopRequested = 1;

  triggerScan();
  while (spiderPending.load() != 0 || submitted.load() != 1) std::this_thread::yield();
  // The harvests run as separate tasks and may finish in any order.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started,
            (std::vector<std::string>{"a.@s1", "a.@s2", "a.@s3", "b.@s1", "b.@s2", "b.@s3"}));
  EXPECT_EQ(sitesActive.load(), 0);
  EXPECT_EQ(sitesOffline.load(), 0);
  EXPECT_EQ(mediaFound.load(), 0);
  EXPECT_TRUE(globalStats.snapshot().empty());
  EXPECT_FALSE(visitedWeb.contains("http://x/"));
  EXPECT_EQ(stopRequested.load(), 0);
  EXPECT_TRUE(logContains("[🔄 SYSTEM] Initiating New Multi-Zone Scan Cycle..."));
}

TEST_F(Cycle, SecondTriggerIsRefused) {
  triggerScan();
  TimePoint next = nextRun();
  triggerScan();
  EXPECT_EQ(logCount("[🔄 SYSTEM] Initiating New Multi-Zone Scan Cycle..."), 1u);
  EXPECT_TRUE(logContains("[⚠️ SYSTEM] Scan is already running. Ignoring trigger."));
  EXPECT_EQ(nextRun(), next);
}

TEST_F(Cycle, CompletesAtTheThirdIdleCheck) {
  triggerScan();
  Watchdog w;
  w.check();
  w.check();
  EXPECT_TRUE(scanning());
  EXPECT_FALSE(logContains("Scan Cycle Complete"));
  w.check();
  EXPECT_FALSE(scanning());
  auto lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("[✅ SYSTEM] Scan Cycle Complete!"), std::string::npos);
  EXPECT_NE(lines.back().find("[🔄 SYSTEM] Updating PageRank scores..."), std::string::npos);
}

// Two idle checks, then a pending count of 1 puts the idle count back to 0. A job that is only
// queued, with nothing pending, does the same. After that, three further idle checks in a row are
// needed.
TEST_F(Cycle, WorkInFlightResetsTheIdleCount) {
  triggerScan();
  Watchdog w;
  w.check();
  w.check();
  spiderPending = 1;
  w.check();
  EXPECT_EQ(w.idleSeconds(), 0);
  spiderPending = 0;
  AIJob job;
  aiQueue.put(job);
  w.check();
  EXPECT_EQ(w.idleSeconds(), 0);
  aiQueue.take();
  w.check();
  w.check();
  EXPECT_TRUE(scanning());
  w.check();
  EXPECT_FALSE(scanning());
}

// A stop does not cut off work in flight: with 2 pending the cycle stays open, and the first check
// that finds nothing left ends it without waiting for three.
TEST_F(Cycle, StopEndsAsAbortedAtTheFirstIdleCheckWithoutScores) {
  triggerScan();
  Watchdog w;
  spiderPending = 2;
  stopScan();
  EXPECT_TRUE(logContains("[🛑 SYSTEM] Emergency Stop Requested! Draining queues..."));
  w.check();
  EXPECT_TRUE(scanning());
  spiderPending = 0;
  w.check();
  EXPECT_FALSE(scanning());
  EXPECT_TRUE(logContains("[🛑 SYSTEM] Scan aborted successfully."));
  EXPECT_FALSE(logContains("Updating PageRank"));
  EXPECT_EQ(stopRequested.load(), 1) << "the flag stays until the next cycle";
}

// The third check meets both conditions, three idle checks and a stop request; the stop must win,
// or a cut-off scan would count as complete.
TEST_F(Cycle, StopAfterTwoIdleChecksStillAborts) {
  triggerScan();
  Watchdog w;
  w.check();
  w.check();
  stopScan();
  w.check();
  EXPECT_FALSE(scanning());
  EXPECT_TRUE(logContains("[🛑 SYSTEM] Scan aborted successfully."));
  EXPECT_FALSE(logContains("Scan Cycle Complete"));
}

TEST_F(Cycle, NothingHappensWhileIdle) {
  stopScan();
  Watchdog w;
  for (int i = 0; i < 5; ++i) w.check();
  EXPECT_FALSE(logContains("aborted"));
}

// The system has no thread for some of the cycle's tasks: their counts are given back
// at once, so the cycle still completes and the next trigger is accepted.
TEST_F(Cycle, TasksWithoutAThreadDoNotHoldTheCycleOpen) {
  struct Case {
    // How many task starts fail, and the name prefix they are limited to. With 3 and "dns/zone",
    // half of the 2 * 3 = 6 harvests fail and the submission runs; with 7 and no prefix, all six
    // harvests and the submission fail.
    int failing;
    const char* prefix;
    int harvestsRun;
    int submittedRun;
  };
  for (const Case& c : {Case{3, "dns/zone", 3, 1}, Case{7, "", 0, 0}}) {
    SCOPED_TRACE(c.failing);
    clearLog();
    std::atomic<int> harvests{0}, submitted{0};
    setCycleTasks({[&](const std::string&, const std::string&) {
                     PendingGuard g(spiderPending);
                     harvests++;
                   },
                   [&] { submitted++; }});
    failTaskStartsForTesting(c.failing, c.prefix);
    triggerScan();
    // Switched off again right after the trigger, so that no later task start is made to fail.
    failTaskStartsForTesting(0);
    while (spiderPending.load() != 0 || submitted.load() != c.submittedRun)
      std::this_thread::yield();
    EXPECT_EQ(harvests.load(), c.harvestsRun);
    EXPECT_EQ(logCount("could not start: Resource temporarily unavailable"),
              static_cast<size_t>(c.failing));

    Watchdog w;
    for (int i = 0; i < 3; ++i) w.check();
    EXPECT_FALSE(scanning());
    EXPECT_TRUE(logContains("[✅ SYSTEM] Scan Cycle Complete!"));
  }
  EXPECT_FALSE(logContains("[⚠️ SYSTEM] Scan is already running. Ignoring trigger."));
}

// No watchdog runs here, so the one cycle stays open and the other seven triggers must be refused.
// This holds only if testing and setting the scanning flag is a single step under the lock.
TEST_F(Cycle, ConcurrentTriggersStartOneCycle) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(triggerScan);
  for (auto& t : threads) t.join();
  EXPECT_EQ(logCount("[🔄 SYSTEM] Initiating New Multi-Zone Scan Cycle..."), 1u);
  EXPECT_EQ(logCount("[⚠️ SYSTEM] Scan is already running. Ignoring trigger."), 7u);
}

}  // namespace
