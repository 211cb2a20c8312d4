// Holders that keep a value and the lock that guards it together, so the value can be
// reached only while the lock is held.
//  - LockGuarded<T>: one mutex. lock() returns a handle that holds the lock for as long
//    as it lives and gives access through -> and *; snapshot() copies the value under
//    the lock.
//  - SharedGuarded<T>: a reader/writer lock. read() holds the read side and gives the
//    value as const, write() holds the write side; snapshot() copies under the read side.
#pragma once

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

template <typename T>
class LockGuarded {
 public:
  template <typename Value>
  using Handle = GuardedHandle<std::unique_lock<std::mutex>, Value>;

  LockGuarded() = default;
  explicit LockGuarded(T value) : value_(std::move(value)) {}
  LockGuarded(const LockGuarded&) = delete;
  LockGuarded& operator=(const LockGuarded&) = delete;

  Handle<T> lock() { return Handle<T>(mutex_, value_); }
  Handle<const T> lock() const { return Handle<const T>(mutex_, value_); }

  // A copy of the value, taken under the lock.
  T snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <typename T>
class SharedGuarded {
 public:
  using ReadHandle = GuardedHandle<std::shared_lock<std::shared_mutex>, const T>;
  using WriteHandle = GuardedHandle<std::unique_lock<std::shared_mutex>, T>;

  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  ReadHandle read() const { return ReadHandle(mutex_, value_); }
  WriteHandle write() { return WriteHandle(mutex_, value_); }

  // A copy of the value, taken under the read side.
  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};
