#include "page/arena.h"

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

int classOf(size_t size) {
  int c = 0;
  for (size_t capacity = 16; capacity < size; capacity <<= 1) ++c;
  return c;
}

}  // namespace

struct ParseArena::Large {
  Large* prev;
  Large* next;
  uint64_t size;  // of the whole block
  uint64_t tag;   // kLargeTag, where a small block's header has its class
};

ParseArena::~ParseArena() {
  reset();
  for (char* c : chunks_) std::free(c);
}

void* ParseArena::allocate(size_t size) {
  static_assert(sizeof(Large) % 16 == 0);
  if (size > (size_t{16} << (kClasses - 1))) {
    auto* l = static_cast<Large*>(std::malloc(sizeof(Large) + size));
    if (!l) throw std::bad_alloc();
    l->prev = nullptr;
    l->next = large_;
    if (large_) large_->prev = l;
    large_ = l;
    l->size = sizeof(Large) + size;
    l->tag = kLargeTag;
    largeBytes_ += l->size;
    held();
    return l + 1;
  }
  const int c = classOf(size);
  if (void* p = free_[c]) {
    free_[c] = *static_cast<void**>(p);
    return p;
  }
  const size_t need = kHeader + (size_t{16} << c);
  if (static_cast<size_t>(end_ - next_) < need) {
    char* chunk = static_cast<char*>(std::malloc(kChunkBytes));
    if (!chunk) throw std::bad_alloc();
    chunks_.push_back(chunk);
    next_ = chunk;
    end_ = chunk + kChunkBytes;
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
    std::free(l);
    return;
  }
  *static_cast<void**>(p) = free_[tag];
  free_[tag] = p;
}

void ParseArena::reset() {
  while (large_) {
    Large* next = large_->next;
    std::free(large_);
    large_ = next;
  }
  for (size_t i = 1; i < chunks_.size(); ++i) std::free(chunks_[i]);
  if (!chunks_.empty()) chunks_.resize(1);
  next_ = chunks_.empty() ? nullptr : chunks_[0];
  end_ = chunks_.empty() ? nullptr : chunks_[0] + kChunkBytes;
  for (void*& f : free_) f = nullptr;
  largeBytes_ = 0;
  peak_ = 0;
}
