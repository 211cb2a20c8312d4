// The run state every task shares: the two queues and their jobs, the pending
// counts, the stop flag, the cycle's counters, the scan flags and the per-cycle sets.
//
// Lock order, for the whole process:
//   cfgMutex (cfg.read(), cfg.write())   before  logMutex
//   globalStats' lock (lock())            before  stateMutex
// Nothing takes another lock while it holds stateMutex, and configuration readers
// copy what they need and release cfgMutex before any network or database work.
// stateMutex, globalStats and the log ring are LockGuarded holders, and cfg is a
// SharedGuarded one (its lock is cfgMutex): their data can be reached only through
// their handles or snapshot().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "core/host_budget.h"
#include "core/sharded_set.h"
#include "core/stats.h"

struct SpiderJob {
  int64_t RecordID = 0;
  std::string CurrentURL;
  std::string BaseHost;
  int64_t Depth = 0;
};

// A queued crawl job keeps its two texts side by side in one block: a full crawl queue
// holds 300,000 jobs, and two strings of their own cost each job about 70 bytes more.
template <>
struct QueueSlot<SpiderJob> {
  struct Stored {
    int64_t recordId;
    int64_t depth;
    std::unique_ptr<char[]> texts;  // CurrentURL, then BaseHost
    uint32_t urlSize;
    uint32_t hostSize;
  };
  static Stored pack(SpiderJob&& job) {
    Stored s{job.RecordID, job.Depth,
             std::make_unique_for_overwrite<char[]>(job.CurrentURL.size() + job.BaseHost.size()),
             static_cast<uint32_t>(job.CurrentURL.size()),
             static_cast<uint32_t>(job.BaseHost.size())};
    job.CurrentURL.copy(s.texts.get(), s.urlSize);
    job.BaseHost.copy(s.texts.get() + s.urlSize, s.hostSize);
    return s;
  }
  static SpiderJob unpack(Stored&& s) {
    return {s.recordId, std::string(s.texts.get(), s.urlSize),
            std::string(s.texts.get() + s.urlSize, s.hostSize), s.depth};
  }
};

struct AIJob {
  std::string URL;
  std::string Title;
  std::string MetaDesc;
  std::string Preview;
};

inline constexpr size_t kSpiderQueueCapacity = 300000;
inline constexpr size_t kAIQueueCapacity = 100000;

extern BoundedQueue<SpiderJob> spiderQueue;
extern BoundedQueue<AIJob> aiQueue;

extern std::atomic<int32_t> spiderPending;
extern std::atomic<int32_t> aiPending;
extern std::atomic<int32_t> stopRequested;

extern std::atomic<int64_t> sitesActive;
extern std::atomic<int64_t> sitesOffline;
extern std::atomic<int64_t> sitesSkipped;
extern std::atomic<int64_t> mediaFound;
// Link jobs dropped because spiderQueue was full (ours; reset per cycle).
extern std::atomic<int64_t> linksDropped;
// Host names from DNS that were not valid host names, so no crawl job (reset per cycle).
extern std::atomic<int64_t> invalidHostNames;

extern StatsManager globalStats;

// The scan flags and times. A reader copies them (stateMutex.snapshot()) and acts on
// the copy; a writer holds stateMutex.lock() for a few reads and writes only.
struct ScanFlags {
  bool isScanning = false;
  bool daemonEnabled = true;
  TimePoint lastRun = kZeroTime;      // kZeroTime: never
  TimePoint nextRunTime = kZeroTime;  // kZeroTime: nothing scheduled
};
extern LockGuarded<ScanFlags> stateMutex;

extern ShardedSet visitedZones;
extern ShardedSet visitedWeb;
extern HostBudget hostVisitCount;
// What the cycle may spend on one part of the network (ours): new hosts met through
// links, per parent domain; zones reached through delegations (one key, ""); name
// servers asked per delegated zone (keyed by the zone).
extern NameBudget linkHostBudget;
extern NameBudget delegatedZones;
extern NameBudget delegationServers;
// Name servers whose forced lookups the cycle has stopped sending (ours).
extern ServerBreaker lookupBreaker;
// DNS lookups and delegations dropped because the DNS task queue was full (ours).
extern std::atomic<int64_t> dnsTasksDropped;

// The per-cycle reset a scan cycle starts with: empties visitedZones, visitedWeb,
// hostVisitCount, the three name budgets and lookupBreaker, zeroes the site counters, linksDropped,
// dnsTasksDropped and invalidHostNames, and resets the category counts, in this order.
// The queues, the pending counters and the flags carry over.
void resetCycle();
