// Inside page reading: the memory the HTML parser takes for one page.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// An arena for the parser's many small blocks: they are carved out of large chunks, a
// freed one is kept for the next request of its size class, and reset() gives the
// whole page's memory back at once, so the tree is never freed node by node. Blocks
// above 4 KB (long texts) come from malloc and go back to it when freed. One chunk is
// kept across pages. Not shared between threads.
//
// A large page's memory goes straight back to the system: past its first 1 MiB of
// chunks, and for blocks of 256 KiB and more, the arena maps memory of its own and
// unmaps it at reset. From malloc, a tree of 100 MB would stay in the worker's malloc
// arena, where no other worker can use it: 60 workers would each keep their largest.
class ParseArena {
 public:
  ParseArena() = default;
  ~ParseArena();
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  void* allocate(size_t size);
  void deallocate(void* p);
  // Frees every block; the first chunk stays for the next page.
  void reset();
  // The most memory the arena held from malloc since the last reset (chunks and large
  // blocks, headers included).
  size_t peakBytes() const { return peak_; }

  // The parser's allocator and deallocator; userdata is the arena.
  static void* allocateFor(void* arena, size_t size) {
    return static_cast<ParseArena*>(arena)->allocate(size);
  }
  static void deallocateFor(void* arena, void* p) {
    static_cast<ParseArena*>(arena)->deallocate(p);
  }

 private:
  static constexpr size_t kChunkBytes = 64 << 10;
  static constexpr size_t kMallocChunks = 16;             // then mapped ones:
  static constexpr size_t kMappedChunkBytes = 1 << 20;    // all chunks past the 16th
  static constexpr size_t kMappedLargeBytes = 256 << 10;  // large blocks from this size on
  static constexpr int kClasses = 9;                      // 16, 32, ... 4096 bytes
  struct Large;
  struct Chunk {
    char* start;
    size_t bytes;  // kChunkBytes (from malloc) or kMappedChunkBytes (mapped)
  };
  static void* mapBytes(size_t bytes);

  std::vector<Chunk> chunks_;
  size_t chunkBytes_ = 0;  // of all chunks
  char* next_ = nullptr;   // free space of the current chunk
  char* end_ = nullptr;
  void* free_[kClasses] = {};  // freed blocks of each class, linked through their first bytes
  Large* large_ = nullptr;     // blocks from malloc, doubly linked
  size_t largeBytes_ = 0;      // held by the large blocks
  size_t peak_ = 0;
  void held() {
    const size_t now = chunkBytes_ + largeBytes_;
    if (now > peak_) peak_ = now;
  }
};

// The memory that the trees of large pages may take at once, all workers together: a
// page whose tree may pass kSmallTree takes its share (at most the whole budget) before
// it is parsed and gives it back once read, waiting while others hold too much. Small
// pages, nearly every page, pass freely; so with 60 workers, 60 hostile pages at once
// cost the budget, not 60 times the tree limit.
class ParseBudget {
 public:
  static constexpr size_t kSmallTree = 8 << 20;
  explicit ParseBudget(size_t bytes) : budget_(bytes) {}

  // Takes `bytes` (cut to the budget) and gives them back when it ends.
  class Share {
   public:
    Share(ParseBudget& budget, size_t bytes);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    ParseBudget& budget_;
    size_t bytes_;
  };

  size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  size_t inUse() const {
    std::lock_guard lock(mu_);
    return inUse_;
  }

 private:
  const size_t budget_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t inUse_ = 0;  // guarded by mu_, as is waiting_
  size_t waiting_ = 0;
};
