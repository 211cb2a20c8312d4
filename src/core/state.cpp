// The run state shared by every task.
#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/host_budget.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/sharded_set.h"
#include "core/stats.h"
#include "core/tasks.h"

// Defines the state that tasks share during a run, the locked containers behind it, and the way a
// task's thread is started. The sharded sets and budgets hash a key to one shard and hold that
// shard's lock for the whole check and update, so two tasks asking about the same key are answered
// one after the other. resetCycle empties what belongs to one cycle. startTask hands a
// heap-allocated Task to a detached thread, which frees it when the body ends, and reports a
// failed start through its return value.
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
std::atomic<int64_t> invalidHostNames{0};

StatsManager globalStats;

LockGuarded<ScanFlags> stateMutex;

ShardedSet visitedZones;
ShardedSet visitedWeb;
HostBudget hostVisitCount;
NameBudget linkHostBudget;
NameBudget delegatedZones;
NameBudget delegationServers;
ServerBreaker lookupBreaker;
std::atomic<int64_t> dnsTasksDropped{0};

void StatsManager::Update(const std::string& category) {
  // The handle lives until the end of this statement, so the lookup and the increment happen under
  // one lock. A new category starts from 0.
  ++(*CategoryCounts.lock())[category];
}

void StatsManager::Reset() {
  *CategoryCounts.lock() = {};
}

// Leaves the queues, the pending counts, stopRequested and stateMutex as they are. Each container
// is emptied under its own locks and nothing here waits for running tasks, so work of the old
// cycle must have ended first or it would count towards the new one.
void resetCycle() {
  visitedZones.clear();
  visitedWeb.clear();
  hostVisitCount.clear();
  linkHostBudget.clear();
  delegatedZones.clear();
  delegationServers.clear();
  lookupBreaker.clear();
  sitesActive.store(0);
  sitesOffline.store(0);
  sitesSkipped.store(0);
  mediaFound.store(0);
  linksDropped.store(0);
  invalidHostNames.store(0);
  dnsTasksDropped.store(0);
  globalStats.Reset();
}

// ---------------------------------------------------------------------------

namespace {

// MurmurHash64A (Austin Appleby's, in the public domain) of `key` under `seed`.
uint64_t murmur64(std::string_view key, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  uint64_t h = seed ^ (key.size() * m);
  const char* p = key.data();
  // Rounds the length down to a multiple of 8: a 13-byte key gives one full block and a tail of 5.
  const char* end = p + (key.size() & ~size_t{7});
  for (; p != end; p += 8) {
    uint64_t k;
    std::memcpy(&k, p, 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  if (size_t tail = key.size() & 7) {
    // Byte i of the tail lands at bit 8 * i, so a tail of 3 uses shifts 16, 8 and 0. The unsigned
    // cast keeps bytes from 0x80 up from being sign-extended over the others.
    for (size_t i = tail; i-- > 0;) h ^= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// The text's digest: MurmurHash64A under two seeds.
ShardedSet::Digest digestOf(std::string_view key) {
  ShardedSet::Digest d{murmur64(key, 0x9e3779b97f4a7c15ULL), murmur64(key, 0xc2b2ae3d27d4eb4fULL)};
  // An all-zero digest would read as a free slot and the key would never be found again.
  if (d.empty()) d.lo = 1;
  return d;
}

}  // namespace

// Finds the digest, or the free slot where it belongs, in a table that has one.
bool ShardedSet::Shard::find(const Digest& d, size_t& at) const {
  // The mask stands in for a modulo because the slot count is 64 doubled some number of times.
  // With 64 slots, a probe at 63 goes on at 0. An empty table must not get here, and a full one
  // would keep a missing digest probing forever.
  size_t mask = slots.size() - 1;
  for (at = d.lo & mask;; at = (at + 1) & mask) {
    if (slots[at] == d) return true;
    if (slots[at].empty()) return false;
  }
}

// A shard starts at 64 slots and doubles: with 32 digests held, the next insertion sees 66 > 64
// and grows it to 128. Slots depend on the mask, so each digest is placed afresh.
void ShardedSet::Shard::grow() {
  std::vector<Digest> old(slots.empty() ? 64 : slots.size() * 2);
  old.swap(slots);
  for (const Digest& d : old) {
    if (d.empty()) continue;
    size_t at;
    find(d, at);
    slots[at] = d;
  }
}

bool ShardedSet::insertIfAbsent(std::string_view key) {
  Digest d = digestOf(key);
  // The high half picks the shard and the low half the slot, so digests that share a shard do not
  // crowd into the same slots.
  Shard& s = shards_[d.hi % kShards];
  std::lock_guard lock(s.mu);
  // Kept at most half full, so probes stay short.
  if (2 * (s.used + 1) > s.slots.size()) s.grow();
  size_t at;
  if (s.find(d, at)) return false;
  s.slots[at] = d;
  s.used++;
  return true;
}

bool ShardedSet::contains(std::string_view key) const {
  Digest d = digestOf(key);
  Shard& s = shards_[d.hi % kShards];
  std::lock_guard lock(s.mu);
  size_t at;
  return !s.slots.empty() && s.find(d, at);
}

size_t ShardedSet::size() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.used;
  }
  return n;
}

void ShardedSet::clear() {
  for (auto& s : shards_) {
    // Declared outside the locked block, so the old table is freed after the lock is released.
    std::vector<Digest> old;
    {
      std::lock_guard lock(s.mu);
      old.swap(s.slots);
      s.used = 0;
    }
  }
}

HostBudget::Shard& HostBudget::shardFor(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

bool HostBudget::tryTake(std::string_view host, int64_t limit) {
  Shard& s = shardFor(host);
  std::lock_guard lock(s.mu);
  // The entry is made even when the limit then refuses the host, which is why size() counts only
  // hosts with something taken.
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

size_t HostBudget::size() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    for (const auto& [host, taken] : s.counts) n += taken > 0;
  }
  return n;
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

NameBudget::Shard& NameBudget::shardFor(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

bool NameBudget::tryRaiseTotal(int64_t totalLimit) {
  int64_t now = total_.load();
  // A failed exchange reloads `now`, so the limit is checked again before each retry and the total
  // cannot pass it, even when shards admit names at the same time.
  while (now < totalLimit)
    if (total_.compare_exchange_weak(now, now + 1)) return true;
  return false;
}

NameBudget::Admission NameBudget::tryAdmit(std::string_view key, std::string_view name,
                                           int64_t limit, int64_t totalLimit) {
  Shard& s = shardFor(key);
  std::lock_guard lock(s.mu);
  auto [it, inserted] = s.keys.try_emplace(std::string(key));
  Entry& e = it->second;
  const std::string n(name);
  // A known name is accepted before either limit is looked at. With limit 2, the names a, b, a, c,
  // d give Admitted, Admitted, Known, FirstRefused and Refused, provided the total has room.
  if (auto known = e.names.find(n); known != e.names.end()) {
    ++known->second;
    return Admission::Known;
  }
  if (static_cast<int64_t>(e.names.size()) < limit) {
    // The total is raised only once the key itself has room, so a name refused by its key uses up
    // none of it. The exchange lets a single caller see FirstOverTotal until clear().
    if (!tryRaiseTotal(totalLimit))
      return overTotal_.exchange(true) ? Admission::OverTotal : Admission::FirstOverTotal;
    e.names.emplace(n, 1);
    return Admission::Admitted;
  }
  if (e.refused) return Admission::Refused;
  e.refused = true;
  return Admission::FirstRefused;
}

void NameBudget::forget(std::string_view key, std::string_view name) {
  Shard& s = shardFor(key);
  std::lock_guard lock(s.mu);
  auto it = s.keys.find(std::string(key));
  if (it == s.keys.end()) return;
  auto held = it->second.names.find(std::string(name));
  if (held == it->second.names.end()) return;
  // Each Admitted or Known answer added one holder, so a name admitted once and known once takes
  // two calls to leave. Only then does it give its place back to the key and to the total.
  if (--held->second > 0) return;
  it->second.names.erase(held);
  total_.fetch_sub(1);
}

int64_t NameBudget::count(std::string_view key) const {
  Shard& s = shardFor(key);
  std::lock_guard lock(s.mu);
  auto it = s.keys.find(std::string(key));
  return it == s.keys.end() ? 0 : static_cast<int64_t>(it->second.names.size());
}

void NameBudget::clear() {
  for (auto& s : shards_) {
    std::unordered_map<std::string, Entry> old;
    {
      std::lock_guard lock(s.mu);
      old.swap(s.keys);
    }
  }
  total_.store(0);
  overTotal_.store(false);
}

bool ServerBreaker::record(std::string_view server, bool answered, int limit) {
  std::lock_guard lock(mu_);
  Entry& e = servers_[std::string(server)];
  // A tripped server stays tripped until clear(), even if it answers later. With limit 3, the
  // third miss in a row returns true and later calls return false, so the trip is reported once.
  if (e.tripped) return false;
  if (answered) {
    e.misses = 0;
    return false;
  }
  if (++e.misses < limit) return false;
  e.tripped = true;
  return true;
}

bool ServerBreaker::tripped(std::string_view server) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(std::string(server));
  return it != servers_.end() && it->second.tripped;
}

void ServerBreaker::clear() {
  // Declared before the lock, so it is destroyed after it and the old entries are freed with the
  // mutex released.
  std::unordered_map<std::string, Entry> old;
  std::lock_guard lock(mu_);
  old.swap(servers_);
}

// ---------------------------------------------------------------------------

void nameThisThread(const std::string& name) {
  // Linux allows 16 bytes with the terminator and rejects a longer name outright, so it is cut to
  // 15.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

namespace {

struct StartFaults {
  std::mutex mu;
  int count = 0;  // guarded by mu
  std::string prefix;
};

StartFaults& startFaults() {
  static StartFaults faults;
  return faults;
}

// Throws as std::thread does when the system has no thread to give, if a test asked
// for this start to fail.
void injectStartFault(const std::string& name) {
  StartFaults& f = startFaults();
  std::lock_guard lock(f.mu);
  // An empty prefix matches every task name. Starts that do not match leave the count untouched.
  if (f.count <= 0 || name.compare(0, f.prefix.size(), f.prefix) != 0) return;
  --f.count;
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

void failTaskStartsForTesting(int count, std::string namePrefix) {
  StartFaults& f = startFaults();
  std::lock_guard lock(f.mu);
  f.count = count;
  f.prefix = std::move(namePrefix);
}

namespace {

struct Task {
  std::string name;
  std::function<void()> body;
};

void* runTask(void* started) {
  // Takes ownership first, so the Task is freed on the way out whether the body returns or throws.
  std::unique_ptr<Task> task(static_cast<Task*>(started));
  nameThisThread(task->name);
  // One failing task must not take the daemon down with it.
  try {
    task->body();
  } catch (const std::exception& e) {
    logMsg("[❌ SYSTEM] Task %s ended with an error: %s", task->name.c_str(), e.what());
  }
  return nullptr;
}

}  // namespace

// The thread is made detached. Detaching it once it runs (std::thread::detach) races
// with its end in glibc: pthread_detach reads the thread's descriptor after marking it
// detached, and a task that has already finished may have had its stack reused or
// unmapped by then, which crashed the daemon when a cycle started many short tasks.
bool startTask(std::string name, std::function<void()> body) {
  try {
    injectStartFault(name);
    // The name is copied rather than moved because the failure message below still needs it.
    auto task = std::make_unique<Task>(Task{name, std::move(body)});
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
      throw std::system_error(rc, std::generic_category());
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // The unique_ptr keeps the Task until the thread exists, so a failed creation frees it. After
    // a success the new thread may already have deleted it, so it must not be read from here on.
    const int rc = pthread_create(&thread, &attr, runTask, task.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
    (void)task.release();  // the thread owns it now
    return true;
  } catch (const std::exception& e) {  // std::system_error, or no memory for the task
    logMsg("[❌ SYSTEM] Task %s could not start: %s", name.c_str(), e.what());
    return false;
  }
}
