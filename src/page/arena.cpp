/*
 * Serves the HTML parser's blocks for one page and limits what large pages hold together. A
 * request up to 4096 bytes reuses a freed block of its class or is cut from the current chunk; a
 * bigger one gets its own block in a linked list. The word before each block tells deallocate
 * which way it came. reset ends the page and invalidates every block, while ParseBudget::Share
 * blocks a thread until its page's share fits.
 */
#include "page/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// Every block is preceded by its 16-byte header, whose last word names the block's
// class, or kLargeTag; blocks stay 16-byte aligned.
constexpr size_t kHeader = 16;
constexpr uint64_t kLargeTag = ~uint64_t{0};

uint64_t& tagOf(void* p) {
  return *reinterpret_cast<uint64_t*>(static_cast<char*>(p) - sizeof(uint64_t));
}

// The smallest class that holds the size: 100 bytes passes 16, 32 and 64 and stops at 128, class
// 3.
int classOf(size_t size) {
  int c = 0;
  for (size_t capacity = 16; capacity < size; capacity <<= 1) ++c;
  return c;
}

void freeLarge(void* block, size_t bytes, size_t mappedFrom) {
  if (bytes >= mappedFrom)
    munmap(block, bytes);
  else
    std::free(block);
}

}  // namespace

// The tag must stay the last field, since tagOf reads the word just before the block.
struct ParseArena::Large {
  Large* prev;
  Large* next;
  uint64_t size;  // of the whole block: mapped when at least kMappedLargeBytes
  uint64_t tag;   // kLargeTag, where a small block's header has its class
};

// MAP_FAILED is not null, so a caller's null check would miss it; hence the throw here.
void* ParseArena::mapBytes(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

ParseArena::~ParseArena() {
  reset();
  for (const Chunk& c : chunks_) std::free(c.start);  // the first one, from malloc
}

void* ParseArena::allocate(size_t size) {
  static_assert(sizeof(Large) % 16 == 0);
  if (size > (size_t{16} << (kClasses - 1))) {
    size_t bytes = sizeof(Large) + size;
    Large* l;
    if (bytes >= kMappedLargeBytes) {
      const size_t page = 4096;
      // The rounded size is stored, so munmap later gets the full length: 300000 bytes plus the 32
      // of Large become 303104, 74 pages.
      bytes = (bytes + page - 1) / page * page;
      l = static_cast<Large*>(mapBytes(bytes));
    } else {
      l = static_cast<Large*>(std::malloc(bytes));
      if (!l) throw std::bad_alloc();
    }
    l->prev = nullptr;
    l->next = large_;
    if (large_) large_->prev = l;
    large_ = l;
    l->size = bytes;
    l->tag = kLargeTag;
    largeBytes_ += l->size;
    held();
    return l + 1;
  }
  const int c = classOf(size);
  // A reused block still carries its class in its header, so it needs no new tag.
  if (void* p = free_[c]) {
    free_[c] = *static_cast<void**>(p);
    return p;
  }
  const size_t need = kHeader + (size_t{16} << c);
  if (static_cast<size_t>(end_ - next_) < need) {
    const bool mapped = chunks_.size() >= kMallocChunks;
    const size_t bytes = mapped ? kMappedChunkBytes : kChunkBytes;
    char* chunk = static_cast<char*>(mapped ? mapBytes(bytes) : std::malloc(bytes));
    if (!chunk) throw std::bad_alloc();
    chunks_.push_back({chunk, bytes});
    chunkBytes_ += bytes;
    next_ = chunk;
    end_ = chunk + bytes;
    held();
  }
  void* p = next_ + kHeader;
  next_ += need;
  tagOf(p) = static_cast<uint64_t>(c);
  return p;
}

void ParseArena::deallocate(void* p) {
  if (!p) return;
  const uint64_t tag = tagOf(p);
  if (tag == kLargeTag) {
    Large* l = static_cast<Large*>(p) - 1;
    if (l->prev)
      l->prev->next = l->next;
    else
      large_ = l->next;
    if (l->next) l->next->prev = l->prev;
    largeBytes_ -= l->size;
    freeLarge(l, l->size, kMappedLargeBytes);
    return;
  }
  *static_cast<void**>(p) = free_[tag];
  free_[tag] = p;
}

void ParseArena::reset() {
  while (large_) {
    Large* next = large_->next;
    freeLarge(large_, large_->size, kMappedLargeBytes);
    large_ = next;
  }
  // Starts at 1 because the first chunk, always from malloc, is kept.
  for (size_t i = 1; i < chunks_.size(); ++i) {
    if (chunks_[i].bytes == kMappedChunkBytes)
      munmap(chunks_[i].start, chunks_[i].bytes);
    else
      std::free(chunks_[i].start);
  }
  if (!chunks_.empty()) chunks_.resize(1);
  chunkBytes_ = chunks_.empty() ? 0 : chunks_[0].bytes;
  next_ = chunks_.empty() ? nullptr : chunks_[0].start;
  end_ = chunks_.empty() ? nullptr : chunks_[0].start + kChunkBytes;
  // These lists point into chunks just released or about to be carved afresh.
  for (void*& f : free_) f = nullptr;
  largeBytes_ = 0;
  peak_ = 0;
}

// Cutting the share to the budget lets even the largest page run once inUse_ is 0; uncut, it would
// wait forever.
ParseBudget::Share::Share(ParseBudget& budget, size_t bytes)
    : budget_(budget),
      bytes_(bytes < ParseBudget::kSmallTree ? 0 : std::min(bytes, budget.budget_)) {
  if (bytes_ == 0) return;
  std::unique_lock lock(budget_.mu_);
  ++budget_.waiting_;
  budget_.freed_.wait(lock, [&] { return budget_.inUse_ + bytes_ <= budget_.budget_; });
  --budget_.waiting_;
  budget_.inUse_ += bytes_;
}

ParseBudget::Share::~Share() {
  if (bytes_ == 0) return;
  {
    std::lock_guard lock(budget_.mu_);
    budget_.inUse_ -= bytes_;
  }
  // Waiters need different amounts, so waking just one could pick a share that still does not fit.
  budget_.freed_.notify_all();
}
