#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/guarded.h"
#include "core/log.h"
#include "core/pending.h"
#include "core/run_state.h"
#include "core/tasks.h"
#include "support/support.h"

namespace {

TEST(BoundedQueue, PutWaitsWhileFullAndTryPutRefuses) {
  BoundedQueue<int> q(2);
  q.put(1);
  q.put(2);
  int third = 3;
  EXPECT_FALSE(q.tryPut(third));
  EXPECT_EQ(third, 3);
  std::thread producer([&] { q.put(4); });  // waits until a take makes room
  EXPECT_EQ(q.take(), 1);
  producer.join();
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.take(), 2);
  EXPECT_EQ(q.take(), 4);
}

TEST(ShardedSet, InsertIfAbsentIsExactlyOnceUnderContention) {
  ShardedSet set;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (set.insertIfAbsent("k" + std::to_string(i))) winners++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1000);
  EXPECT_TRUE(set.contains("k999"));
  set.clear();
  EXPECT_EQ(set.size(), 0u);
}

TEST(ShardedSet, KeepsEveryKeyAcrossGrowthAndClear) {
  ShardedSet set;
  const int n = 200000;
  auto key = [](int i) {
    return "http://h" + std::to_string(i % 97) + ".ovra/p/" + std::to_string(i);
  };
  for (int i = 0; i < n; ++i) ASSERT_TRUE(set.insertIfAbsent(key(i))) << i;
  EXPECT_EQ(set.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_FALSE(set.insertIfAbsent(key(i))) << i;
  for (int i = n; i < n + 1000; ++i) ASSERT_FALSE(set.contains(key(i))) << i;
  EXPECT_TRUE(set.contains(key(n - 1)));
  EXPECT_FALSE(set.contains(""));
  EXPECT_TRUE(set.insertIfAbsent(""));
  EXPECT_TRUE(set.contains(""));
  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(key(7)));
  EXPECT_TRUE(set.insertIfAbsent(key(7)));
}

TEST(HostBudget, NeverExceedsTheLimitUnderContention) {
  HostBudget budget;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (budget.tryTake("h", 3)) taken++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 3);
  EXPECT_FALSE(budget.tryTake("other", 0));
}

TEST(NameBudget, AdmitsExactlyTheLimitOfNewNamesUnderContentionAndReportsOnce) {
  NameBudget budget;
  std::atomic<int> admitted{0}, known{0}, firstRefused{0};
  std::vector<std::thread> threads;
  // Eight threads offer the same 300 names under one key, limit 100.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        switch (budget.tryAdmit("foo.ovra", "h" + std::to_string(i) + ".foo.ovra", 100)) {
          case NameBudget::Admission::Admitted:
            admitted++;
            break;
          case NameBudget::Admission::Known:
            known++;
            break;
          case NameBudget::Admission::FirstRefused:
            firstRefused++;
            break;
          case NameBudget::Admission::Refused:
          case NameBudget::Admission::OverTotal:
          case NameBudget::Admission::FirstOverTotal:
            break;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(budget.count("foo.ovra"), 100);
  EXPECT_EQ(firstRefused.load(), 1);
  // Every offer of an admitted name after the first found it known.
  EXPECT_EQ(known.load(), 7 * 100);
  // Keys are apart; a cleared budget starts again.
  EXPECT_EQ(budget.tryAdmit("bar.ovra", "x.bar.ovra", 100), NameBudget::Admission::Admitted);
  EXPECT_EQ(budget.tryAdmit("none", "a", 0), NameBudget::Admission::FirstRefused);
  EXPECT_EQ(budget.tryAdmit("none", "a", 0), NameBudget::Admission::Refused);
  budget.clear();
  EXPECT_EQ(budget.count("foo.ovra"), 0);
  EXPECT_EQ(budget.tryAdmit("none", "a", 1), NameBudget::Admission::Admitted);
}

// The total over all keys holds under contention, and an admission given back frees
// its name only when no other admission of it is left.
TEST(NameBudget, TotalOverAllKeysHoldsAndGivenBackAdmissionsFreeTheirPlace) {
  NameBudget budget;
  std::atomic<int> admitted{0}, firstOver{0}, over{0};
  std::vector<std::thread> threads;
  // Eight threads offer 50 names each under keys of their own, 100 in all.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = "p" + std::to_string(t * 50 + i) + ".ovra";
        switch (budget.tryAdmit(key, "h." + key, 1000, 100)) {
          case NameBudget::Admission::Admitted:
            admitted++;
            break;
          case NameBudget::Admission::FirstOverTotal:
            firstOver++;
            break;
          case NameBudget::Admission::OverTotal:
            over++;
            break;
          default:
            ADD_FAILURE() << key;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(budget.total(), 100);
  EXPECT_EQ(firstOver.load(), 1);
  EXPECT_EQ(over.load(), 299);

  // Find one admitted name; admit it once more (Known), then give both back.
  std::string key;
  for (int i = 0; i < 400 && key.empty(); ++i)
    if (budget.count("p" + std::to_string(i) + ".ovra") == 1)
      key = "p" + std::to_string(i) + ".ovra";
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(budget.tryAdmit(key, "h." + key, 1000, 100), NameBudget::Admission::Known);
  budget.forget(key, "h." + key);
  EXPECT_EQ(budget.count(key), 1);  // the other admission still holds it
  EXPECT_EQ(budget.tryAdmit("new.ovra", "h.new.ovra", 1000, 100), NameBudget::Admission::OverTotal);
  budget.forget(key, "h." + key);
  EXPECT_EQ(budget.count(key), 0);
  EXPECT_EQ(budget.total(), 99);
  EXPECT_EQ(budget.tryAdmit("new.ovra", "h.new.ovra", 1000, 100), NameBudget::Admission::Admitted);
  budget.forget("new.ovra", "never.new.ovra");  // not admitted: nothing to give back
  EXPECT_EQ(budget.total(), 100);

  // A cleared budget has no total; a name given back under a full key frees a place
  // for another name of the key.
  budget.clear();
  EXPECT_EQ(budget.total(), 0);
  EXPECT_EQ(budget.tryAdmit("k", "a", 1), NameBudget::Admission::Admitted);
  EXPECT_EQ(budget.tryAdmit("k", "b", 1), NameBudget::Admission::FirstRefused);
  budget.forget("k", "a");
  EXPECT_EQ(budget.tryAdmit("k", "b", 1), NameBudget::Admission::Admitted);
}

TEST(StatsManager, FirstUpdateCountsOneAndResetEmpties) {
  StatsManager stats;
  stats.Update("Gaming");
  stats.Update("Gaming");
  stats.Update("Other");
  EXPECT_EQ(stats.snapshot()["Gaming"], 2);
  EXPECT_EQ(stats.snapshot()["Other"], 1);
  stats.Reset();
  EXPECT_TRUE(stats.snapshot().empty());
}

// A reader started while a handle is held sees only what the holder wrote: the handle
// keeps the lock until it goes, and unlock() gives it back early.
TEST(LockGuarded, AHandleHoldsTheLockUntilItGoesAndSnapshotsCopy) {
  LockGuarded<ScanFlags> flags;
  {
    auto handle = flags.lock();
    std::thread reader([&] { EXPECT_TRUE(flags.snapshot().isScanning); });
    handle->isScanning = true;
    handle->daemonEnabled = false;
    handle.unlock();
    reader.join();
  }
  ScanFlags copy = flags.snapshot();
  copy.isScanning = false;  // a snapshot is a copy: changing it leaves the flags alone
  EXPECT_FALSE(copy.isScanning);
  EXPECT_TRUE(flags.snapshot().isScanning);
  EXPECT_FALSE(flags.snapshot().daemonEnabled);
}

// Readers share the lock, so a reader never waits for another; a reader that comes while
// the write side is held sees only what the writer wrote.
TEST(SharedGuarded, ReadersShareAndAWriterHoldsOthersOff) {
  SharedGuarded<std::vector<int>> value(std::vector<int>{1});
  {
    const auto held = value.read();
    std::thread other([&] { EXPECT_EQ(value.read()->size(), 1u); });
    other.join();  // would never end if readers shut each other out
    EXPECT_EQ(held->front(), 1);
  }
  {
    auto writing = value.write();
    std::thread reader([&] { EXPECT_EQ(value.snapshot(), (std::vector<int>{2, 3})); });
    writing->front() = 2;
    writing->push_back(3);
    writing.unlock();
    reader.join();
  }
  std::vector<int> copy = value.snapshot();
  copy.clear();  // a snapshot is a copy
  EXPECT_EQ(value.read()->size(), 2u);
}

// The per-cycle reset empties the sets and counters of a cycle and nothing else.
TEST(RunState, ResetCycleClearsTheCycleAndLeavesQueuesPendingAndFlags) {
  testing_support::resetRunState();
  visitedZones.insertIfAbsent("ovra.");
  visitedWeb.insertIfAbsent("http://a.ovra/");
  ASSERT_TRUE(hostVisitCount.tryTake("a.ovra", 5));
  for (NameBudget* b : {&linkHostBudget, &delegatedZones, &delegationServers})
    ASSERT_EQ(b->tryAdmit("k", "a", 1), NameBudget::Admission::Admitted);
  sitesActive = 1, sitesOffline = 2, sitesSkipped = 3, mediaFound = 4, linksDropped = 5;
  dnsTasksDropped = 6;
  globalStats.Update("Gaming");
  aiPending = 1;
  stopRequested = 1;
  stateMutex.lock()->isScanning = true;
  aiQueue.put(AIJob{"http://a.ovra/", "t", "", ""});

  resetCycle();
  EXPECT_TRUE(visitedZones.insertIfAbsent("ovra."));
  EXPECT_FALSE(visitedWeb.contains("http://a.ovra/"));
  EXPECT_EQ(hostVisitCount.count("a.ovra"), 0);
  EXPECT_EQ(sitesActive + sitesOffline + sitesSkipped + mediaFound + linksDropped, 0);
  EXPECT_EQ(dnsTasksDropped.load(), 0);
  for (NameBudget* b : {&linkHostBudget, &delegatedZones, &delegationServers})
    EXPECT_EQ(b->count("k"), 0);
  EXPECT_TRUE(globalStats.snapshot().empty());
  EXPECT_EQ(aiPending.load(), 1);
  EXPECT_EQ(stopRequested.load(), 1);
  EXPECT_TRUE(stateMutex.snapshot().isScanning);
  EXPECT_EQ(aiQueue.size(), 1u);
  testing_support::resetRunState();
}

TEST(PendingGuard, LowersExactlyOnceOnEveryWayOut) {
  std::atomic<int32_t> pending{2};
  try {
    PendingGuard g(pending);
    throw std::runtime_error("x");
  } catch (...) {
  }
  { PendingGuard g(pending); }
  EXPECT_EQ(pending.load(), 0);
}

// A task that gets no thread is refused with one log line, and only the starts the
// test asked to fail are refused.
TEST(StartTask, AStartWithoutAThreadIsLoggedAndReportedToTheCaller) {
  testing_support::TempDir dir;
  setLogFilePathForTesting(dir.path() + "/daemon.log");
  testing_support::clearLog();
  std::atomic<int> ran{0};
  auto body = [&] { ran++; };

  failTaskStartsForTesting(2, "dns/");
  EXPECT_TRUE(startTask("crawl/1", body)) << "another name is not refused";
  EXPECT_FALSE(startTask("dns/lookup", body));
  EXPECT_FALSE(startTask("dns/ns", body));
  EXPECT_TRUE(startTask("dns/lookup", body)) << "only two were to fail";
  while (ran.load() != 2) std::this_thread::yield();

  std::vector<std::string> refused;
  for (const auto& line : testing_support::logLines())
    if (line.find("could not start") != std::string::npos) refused.push_back(line.substr(11));
  EXPECT_EQ(refused,
            (std::vector<std::string>{
                "[❌ SYSTEM] Task dns/lookup could not start: Resource temporarily unavailable",
                "[❌ SYSTEM] Task dns/ns could not start: Resource temporarily unavailable"}));
  failTaskStartsForTesting(0);
}

// A cycle starts many short tasks from several threads at once (a lookup per host name);
// each runs once, under its own name, however soon it ends.
TEST(StartTask, ManyShortTasksStartedAtOnceEachRunOnceUnderTheirName) {
  constexpr int kStarters = 4, kTasksEach = 2000;
  std::atomic<int> ran{0}, misnamed{0}, refused{0};
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s)
    starters.emplace_back([&, s] {
      for (int i = 0; i < kTasksEach; ++i) {
        std::string name = "t" + std::to_string(s) + "/" + std::to_string(i);
        if (!startTask(name, [&, name] {
              char own[16] = {};
              pthread_getname_np(pthread_self(), own, sizeof own);
              if (name != own) misnamed++;
              ran++;
            }))
          refused++;
      }
    });
  for (std::thread& t : starters) t.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ran.load() + refused.load() < kStarters * kTasksEach &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(ran.load(), kStarters * kTasksEach);
  EXPECT_EQ(misnamed.load(), 0);
}

}  // namespace

TEST(BoundedQueue, CrawlJobsComeOutAsTheyWentIn) {
  BoundedQueue<SpiderJob> q(4);
  const SpiderJob jobs[] = {
      {7, "http://h.ovra/a?b=c", "h.ovra", 3},
      {-1, "", "", 0},
      {int64_t{1} << 40, std::string("http://x/\0y", 11), "x", int64_t{1} << 33},
      {2, std::string(5000, 'u'), std::string(300, 'h'), -2},
  };
  for (const SpiderJob& j : jobs) {
    SpiderJob copy = j;
    if (&j == &jobs[0])
      ASSERT_TRUE(q.tryPut(copy));
    else
      q.put(copy);
  }
  SpiderJob extra{1, "u", "h", 1};
  EXPECT_FALSE(q.tryPut(extra));
  EXPECT_EQ(extra.CurrentURL, "u");  // left as it was
  for (const SpiderJob& j : jobs) {
    const SpiderJob got = q.take();
    EXPECT_EQ(got.RecordID, j.RecordID);
    EXPECT_EQ(got.CurrentURL, j.CurrentURL);
    EXPECT_EQ(got.BaseHost, j.BaseHost);
    EXPECT_EQ(got.Depth, j.Depth);
  }
  EXPECT_EQ(q.size(), 0u);
}
