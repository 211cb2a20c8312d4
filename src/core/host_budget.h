// HostBudget: how many pages of each host a cycle has taken. NameBudget: how many
// distinct names a cycle has admitted under each key (new hosts under one parent
// domain, delegated zones, name servers of one delegation).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

// Distinct names admitted under each key in one cycle, at most `limit` per key and,
// when a total limit is given, at most that many under all keys together. Looking the
// name up, testing the counts and admitting the name are one step (under the key's
// lock, the total raised only while it is below its limit), so concurrent callers
// never admit more than the limits, and a name admitted once stays admitted until
// every admission of it has been given back. A refused name is not kept: what a key
// holds is bounded by the limit.
//
// Each Known or Admitted answer is an admission; a caller whose work is then not
// accepted (a full queue) gives it back with forget. A name is dropped when its last
// admission is given back, so a name some accepted work holds stays counted.
class NameBudget {
 public:
  enum class Admission {
    Known,           // admitted before in this cycle
    Admitted,        // new, and within the limits
    Refused,         // new, past the key's limit
    FirstRefused,    // new, past the key's limit, the first refusal of this key in the cycle
    OverTotal,       // new, within the key's limit but past the total
    FirstOverTotal,  // the same, and the first such refusal in the cycle
  };
  static constexpr int64_t kNoTotal = INT64_MAX;
  Admission tryAdmit(std::string_view key, std::string_view name, int64_t limit,
                     int64_t totalLimit = kNoTotal);
  // Gives back one Known or Admitted answer for the name.
  void forget(std::string_view key, std::string_view name);
  int64_t count(std::string_view key) const;       // names admitted under the key
  int64_t total() const { return total_.load(); }  // names admitted under all keys
  void clear();

 private:
  static constexpr size_t kShards = 64;
  struct Entry {
    std::unordered_map<std::string, int64_t> names;  // admissions not given back
    bool refused = false;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> keys;
  };
  Shard& shardFor(std::string_view key) const;
  bool tryRaiseTotal(int64_t totalLimit);
  mutable Shard shards_[kShards];
  std::atomic<int64_t> total_{0};
  std::atomic<bool> overTotal_{false};
};

// Servers whose forced lookups a cycle has given up on: after `limit` queries in a row
// that got no reply, a server gets no more of them until the cycle's reset. A reply
// of any kind ends the row.
class ServerBreaker {
 public:
  // Records a query's outcome; true for the miss that trips the server (once per
  // server and cycle).
  bool record(std::string_view server, bool answered, int limit);
  bool tripped(std::string_view server) const;
  void clear();

 private:
  struct Entry {
    int misses = 0;  // in a row
    bool tripped = false;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> servers_;  // guarded by mu_
};

inline bool refused(NameBudget::Admission a) {
  return a != NameBudget::Admission::Known && a != NameBudget::Admission::Admitted;
}
