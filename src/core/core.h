// The daemon's core: the configuration and its file, the one logging routine,
// and the run state every task shares (queues, counters, flags, per-cycle sets).
//
// Lock order, for the whole process:
//   cfgMutex (reader/writer)  before  logMutex
//   globalStats.Mutex         before  stateMutex
// Nothing takes another lock while it holds stateMutex, and configuration readers
// copy what they need and release cfgMutex before any network or database work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// ---------------------------------------------------------------------------
// Event log

// Writes "[hh:mm:ss] message" to standard output, the ring and the log file.
// The format is printf's; callers print an error's text with %s.
void logMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline constexpr size_t kLogRingSize = 300;
inline constexpr const char* kLogFilePath = "/var/log/lumivex-crawler.log";

extern std::mutex logMutex;
extern std::deque<std::string> logBuffer;  // guarded by logMutex, oldest first

// Tests point the log file elsewhere; the daemon always uses kLogFilePath.
void setLogFilePathForTesting(std::string path);

// ---------------------------------------------------------------------------
// Configuration

// A list that was never set (absent at start-up, or null in the file) is written as null.
using TextList = std::optional<std::vector<std::string>>;

struct DBConfig {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;

  // libpq key/value string. Every value is quoted, so an empty password or a value
  // with a blank cannot swallow the pair after it.
  std::string GetConnString() const;
};

struct CFCredential {
  std::string Comment;
  std::string AccountID;
  std::string APIToken;
  std::string Model;
};

struct AppConfig {
  DBConfig Database;
  std::string DBConnLegacy;
  TextList StartServers;
  TextList ZoneNames;
  int64_t MaxDepth = 0;
  int64_t MaxWorkers = 0;
  int64_t MaxPagesPerHost = 0;
  std::string WebUIPort;
  int64_t ScheduleHours = 0;
  int64_t ScheduleMinutes = 0;
  bool ScanOnStart = false;
  TextList CoreServices;
  std::optional<std::vector<CFCredential>> CFCredentials;
  std::string AIPrompt;
};

extern const std::string defaultPrompt;
AppConfig defaultConfig();

extern AppConfig cfg;                // the live configuration
extern std::shared_mutex cfgMutex;   // guards cfg
inline constexpr const char* kConfigFile = "config.json";

void loadConfig();          // takes the write side of cfgMutex itself
void saveConfigInternal();  // caller holds the write side of cfgMutex

// JSON forms of the configuration.
//  - the file: two-space indentation, no newline at the end;
//  - the control panel's reply: compact, secrets emptied, db_conn never written.
std::string encodeConfigFile(const AppConfig& c);
std::string encodeConfigReply(const AppConfig& c);

// Decodes one JSON object into `into`, member by member: exact key match first, then
// without regard to case; null leaves a scalar and empties a list; a value of the wrong
// type leaves its member and the rest is still taken. Returns the first error
// (empty when none). A document that does not parse changes nothing.
std::string decodeConfigObject(std::string_view json, AppConfig& into, bool firstValueOnly);

// ---------------------------------------------------------------------------
// Run state

struct SpiderJob {
  int64_t RecordID = 0;
  std::string CurrentURL;
  std::string BaseHost;
  int64_t Depth = 0;
};

// How a queue holds its items: as they are, unless a lighter form is given below.
template <typename T>
struct QueueSlot {
  using Stored = T;
  static Stored pack(T&& item) { return std::move(item); }
  static T unpack(Stored&& stored) { return std::move(stored); }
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
    Stored s{job.RecordID, job.Depth, std::make_unique_for_overwrite<char[]>(job.CurrentURL.size() + job.BaseHost.size()),
             static_cast<uint32_t>(job.CurrentURL.size()), static_cast<uint32_t>(job.BaseHost.size())};
    job.CurrentURL.copy(s.texts.get(), s.urlSize);
    job.BaseHost.copy(s.texts.get() + s.urlSize, s.hostSize);
    return s;
  }
  static SpiderJob unpack(Stored&& s) {
    return {s.recordId, std::string(s.texts.get(), s.urlSize), std::string(s.texts.get() + s.urlSize, s.hostSize),
            s.depth};
  }
};

struct AIJob {
  std::string URL;
  std::string Title;
  std::string MetaDesc;
  std::string Preview;
};

// Bounded first-in first-out queue; items are held by value.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full.
  void put(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    pushLocked(std::move(item));
  }

  // Returns false, leaving `item` untouched, when the queue is full.
  bool tryPut(T& item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    pushLocked(std::move(item));
    return true;
  }

  // Waits while the queue is empty.
  T take() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    typename QueueSlot<T>::Stored stored = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    lock.unlock();
    notFull_.notify_one();
    return QueueSlot<T>::unpack(std::move(stored));
  }

  size_t size() const { return size_.load(std::memory_order_relaxed); }
  size_t capacity() const { return capacity_; }

 private:
  void pushLocked(T&& item) {
    items_.push_back(QueueSlot<T>::pack(std::move(item)));
    size_.store(items_.size(), std::memory_order_relaxed);
    notEmpty_.notify_one();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<typename QueueSlot<T>::Stored> items_;
  std::atomic<size_t> size_{0};
};

// Set of texts split into independently locked shards. A text is kept as a 128-bit
// digest, not as a copy: a cycle can take millions of URLs, and 16 bytes a key keeps
// them within a few tens of megabytes. Two different texts share a digest with a
// probability of about n^2 / 2^129, far below one in a million millions for any crawl.
class ShardedSet {
 public:
  // True when the key was new.
  bool insertIfAbsent(std::string_view key);
  bool contains(std::string_view key) const;
  size_t size() const;
  void clear();

  struct Digest {
    uint64_t hi = 0, lo = 0;
    bool empty() const { return hi == 0 && lo == 0; }
    bool operator==(const Digest&) const = default;
  };

 private:
  static constexpr size_t kShards = 64;
  // Open addressing with linear probing; an all-zero digest marks a free slot.
  struct Shard {
    mutable std::mutex mu;
    std::vector<Digest> slots;
    size_t used = 0;
    bool find(const Digest& d, size_t& at) const;
    void grow();
  };
  mutable Shard shards_[kShards];
};

// Per-host page budget of one cycle.
class HostBudget {
 public:
  // Takes one page of the host's budget when fewer than `limit` have been taken.
  // Test and raise are one step, so concurrent workers never overrun the limit.
  bool tryTake(std::string_view host, int64_t limit);
  int64_t count(std::string_view host) const;
  size_t size() const;  // hosts that have taken at least one page
  void clear();

 private:
  static constexpr size_t kShards = 64;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, int64_t> counts;
  };
  Shard& shardFor(std::string_view key) const;
  mutable Shard shards_[kShards];
};

struct StatsManager {
  std::mutex Mutex;
  std::map<std::string, int64_t> CategoryCounts;  // guarded by Mutex; sorted by name

  void Update(const std::string& category);
  void Reset();
};

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
inline constexpr TimePoint kZeroTime{};  // "never" / "nothing scheduled"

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

extern StatsManager globalStats;

extern std::mutex stateMutex;  // guards the four below
extern bool isScanning;
extern bool daemonEnabled;
extern TimePoint lastRun;
extern TimePoint nextRunTime;

extern ShardedSet visitedZones;
extern ShardedSet visitedWeb;
extern HostBudget hostVisitCount;

// The pending rule as a type: the count was raised by whoever handed the unit over;
// the guard lowers it exactly once when the unit ends, whichever way it ends.
class PendingGuard {
 public:
  explicit PendingGuard(std::atomic<int32_t>& counter) : counter_(&counter) {}
  ~PendingGuard() { counter_->fetch_sub(1); }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  std::atomic<int32_t>* counter_;
};

// Starts a detached, named thread running `body`; an exception that leaves the body is
// logged with the task's name. When no thread can be made (the process or the machine
// is out of threads or memory) it logs one line and returns false: the caller gives
// back whatever it raised for the task and goes on.
bool startTask(std::string name, std::function<void()> body);

// Tests: the next `count` starts of tasks whose name begins with `namePrefix` fail as
// if the system had no thread to give.
void failTaskStartsForTesting(int count, std::string namePrefix = {});
// Names the calling thread (at most 15 characters are kept).
void nameThisThread(const std::string& name);

// Local time as "2024/03/05 07:09:02" (used by the fatal start-up line).
std::string localDateTime();
