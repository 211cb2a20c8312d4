// Holders that keep a value and the lock that guards it together, so the value can be
// reached only while the lock is held.
//  - LockGuarded<T>: one mutex. lock() returns a handle that holds the lock for as long
//    as it lives and gives access through -> and *; snapshot() copies the value under
//    the lock.
//  - SharedGuarded<T>: a reader/writer lock. read() holds the read side and gives the
//    value as const, write() holds the write side; snapshot() copies under the read side;
//    writes() counts the times the write side was taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

// Holds a lock while it lives (or until unlock()); Value is T or const T.
template <typename Lock, typename Value>
class GuardedHandle {
 public:
  GuardedHandle(typename Lock::mutex_type& mutex, Value& value) : lock_(mutex), value_(&value) {}

  Value* operator->() const { return value_; }
  Value& operator*() const { return *value_; }

  // Gives the lock back before the handle goes; the handle is not used after it.
  void unlock() {
    value_ = nullptr;
    lock_.unlock();
  }

 private:
  Lock lock_;
  Value* value_;
};

// What both holders share: the value, its lock and the copy taken under the lock (the
// read side of a reader/writer lock).
template <typename T, typename Mutex, typename CopyLock>
class GuardedValue {
 public:
  GuardedValue() = default;
  explicit GuardedValue(T value) : value_(std::move(value)) {}
  GuardedValue(const GuardedValue&) = delete;
  GuardedValue& operator=(const GuardedValue&) = delete;

  T snapshot() const {
    CopyLock lock(mutex_);
    return value_;
  }

 protected:
  mutable Mutex mutex_;
  T value_{};
};

template <typename T>
class LockGuarded : public GuardedValue<T, std::mutex, std::lock_guard<std::mutex>> {
 public:
  template <typename Value>
  using Handle = GuardedHandle<std::unique_lock<std::mutex>, Value>;

  using GuardedValue<T, std::mutex, std::lock_guard<std::mutex>>::GuardedValue;

  Handle<T> lock() { return Handle<T>(this->mutex_, this->value_); }
  Handle<const T> lock() const { return Handle<const T>(this->mutex_, this->value_); }
};

template <typename T>
class SharedGuarded
    : public GuardedValue<T, std::shared_mutex, std::shared_lock<std::shared_mutex>> {
 public:
  using ReadHandle = GuardedHandle<std::shared_lock<std::shared_mutex>, const T>;
  using WriteHandle = GuardedHandle<std::unique_lock<std::shared_mutex>, T>;

  using GuardedValue<T, std::shared_mutex, std::shared_lock<std::shared_mutex>>::GuardedValue;

  ReadHandle read() const { return ReadHandle(this->mutex_, this->value_); }
  WriteHandle write() {
    WriteHandle handle(this->mutex_, this->value_);
    writes_.fetch_add(1);  // with the write side held: a reader that sees the new count
                           // waits on the read side for the value it stands for
    return handle;
  }

  // How many times the write side was taken. A reader that keeps something made from
  // the value makes it again when this has changed, reading the count before the value.
  uint64_t writes() const { return writes_.load(); }

 private:
  std::atomic<uint64_t> writes_{0};
};
