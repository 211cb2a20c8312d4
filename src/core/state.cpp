// The run state shared by every task.
#include <pthread.h>
#include <thread>

#include "core/core.h"

BoundedQueue<SpiderJob> spiderQueue(kSpiderQueueCapacity);
BoundedQueue<AIJob> aiQueue(kAIQueueCapacity);

std::atomic<int32_t> spiderPending{0};
std::atomic<int32_t> aiPending{0};
std::atomic<int32_t> stopRequested{0};

std::atomic<int64_t> sitesActive{0};
std::atomic<int64_t> sitesOffline{0};
std::atomic<int64_t> sitesSkipped{0};
std::atomic<int64_t> mediaFound{0};
std::atomic<int64_t> linksDropped{0};

StatsManager globalStats;

std::mutex stateMutex;
bool isScanning = false;
bool daemonEnabled = true;
TimePoint lastRun = kZeroTime;
TimePoint nextRunTime = kZeroTime;

ShardedSet visitedZones;
ShardedSet visitedWeb;
HostBudget hostVisitCount;

void StatsManager::Update(const std::string& category) {
  std::lock_guard lock(Mutex);
  ++CategoryCounts[category];
}

void StatsManager::Reset() {
  std::lock_guard lock(Mutex);
  CategoryCounts = {};
}

// ---------------------------------------------------------------------------

ShardedSet::Shard& ShardedSet::shardFor(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

bool ShardedSet::insertIfAbsent(std::string_view key) {
  Shard& s = shardFor(key);
  std::lock_guard lock(s.mu);
  return s.keys.emplace(key).second;
}

bool ShardedSet::contains(std::string_view key) const {
  Shard& s = shardFor(key);
  std::lock_guard lock(s.mu);
  return s.keys.find(std::string(key)) != s.keys.end();
}

size_t ShardedSet::size() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.keys.size();
  }
  return n;
}

void ShardedSet::clear() {
  for (auto& s : shards_) {
    std::unordered_set<std::string> old;
    {
      std::lock_guard lock(s.mu);
      old.swap(s.keys);
    }
  }
}

HostBudget::Shard& HostBudget::shardFor(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

bool HostBudget::tryTake(std::string_view host, int64_t limit) {
  Shard& s = shardFor(host);
  std::lock_guard lock(s.mu);
  auto [it, inserted] = s.counts.try_emplace(std::string(host), 0);
  if (it->second >= limit) return false;
  ++it->second;
  return true;
}

int64_t HostBudget::count(std::string_view host) const {
  Shard& s = shardFor(host);
  std::lock_guard lock(s.mu);
  auto it = s.counts.find(std::string(host));
  return it == s.counts.end() ? 0 : it->second;
}

void HostBudget::clear() {
  for (auto& s : shards_) {
    std::unordered_map<std::string, int64_t> old;
    {
      std::lock_guard lock(s.mu);
      old.swap(s.counts);
    }
  }
}

// ---------------------------------------------------------------------------

void nameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void startTask(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    nameThisThread(name);
    // One failing task must not take the daemon down with it.
    try {
      body();
    } catch (const std::exception& e) {
      logMsg("[❌ SYSTEM] Task %s ended with an error: %s", name.c_str(), e.what());
    }
  }).detach();
}
