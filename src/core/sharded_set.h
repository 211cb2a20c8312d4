// ShardedSet: the per-cycle sets of visited zones and URLs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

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
