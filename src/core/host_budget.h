// HostBudget: how many pages of each host a cycle has taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
