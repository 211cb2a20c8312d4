// Inside page reading: the memory the HTML parser takes for one page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// An arena for the parser's many small blocks: they are carved out of large chunks, a
// freed one is kept for the next request of its size class, and reset() gives the
// whole page's memory back at once, so the tree is never freed node by node. Blocks
// above 4 KB (long texts) come from malloc and go back to it when freed. One chunk is
// kept across pages. Not shared between threads.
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
  static constexpr int kClasses = 9;  // 16, 32, ... 4096 bytes
  struct Large;

  std::vector<char*> chunks_;
  char* next_ = nullptr;  // free space of the current chunk
  char* end_ = nullptr;
  void* free_[kClasses] = {};  // freed blocks of each class, linked through their first bytes
  Large* large_ = nullptr;     // blocks from malloc, doubly linked
  size_t largeBytes_ = 0;      // held by the large blocks
  size_t peak_ = 0;
  void held() {
    const size_t now = chunks_.size() * kChunkBytes + largeBytes_;
    if (now > peak_) peak_ = now;
  }
};
