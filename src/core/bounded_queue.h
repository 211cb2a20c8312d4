// BoundedQueue: the queues between the daemon's tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

// How a queue holds its items: as they are, unless a lighter form is given for the
// item's type.
template <typename T>
struct QueueSlot {
  using Stored = T;
  static Stored pack(T&& item) { return std::move(item); }
  static T unpack(Stored&& stored) { return std::move(stored); }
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
    return popLocked(lock);
  }

  // Waits at most `wait` for an item; nothing when none came.
  std::optional<T> takeFor(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
    return popLocked(lock);
  }

  size_t size() const { return size_.load(std::memory_order_relaxed); }
  size_t capacity() const { return capacity_; }

 private:
  T popLocked(std::unique_lock<std::mutex>& lock) {
    typename QueueSlot<T>::Stored stored = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    lock.unlock();
    notFull_.notify_one();
    return QueueSlot<T>::unpack(std::move(stored));
  }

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
