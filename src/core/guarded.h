// LockGuarded<T>: a value and the lock that guards it, together, so the value can be
// reached only while the lock is held. lock() returns a handle that holds the lock for
// as long as it lives and gives access through -> and *; snapshot() copies the value
// under the lock.
#pragma once

#include <mutex>
#include <utility>

template <typename T>
class LockGuarded {
 public:
  // Holds the lock while it lives (or until unlock()); Value is T or const T.
  template <typename Value>
  class Handle {
   public:
    Handle(std::mutex& mutex, Value& value) : lock_(mutex), value_(&value) {}

    Value* operator->() const { return value_; }
    Value& operator*() const { return *value_; }

    // Gives the lock back before the handle goes; the handle is not used after it.
    void unlock() {
      value_ = nullptr;
      lock_.unlock();
    }

   private:
    std::unique_lock<std::mutex> lock_;
    Value* value_;
  };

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
