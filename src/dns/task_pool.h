// TaskPool: a fixed number of named threads that run queued DNS tasks in order.
// Internal to src/dns/ (and its tests).
//
// Nothing that runs on a pool may wait for work queued on a pool: a submit never waits
// (a full queue refuses the task), and a task that needs a harvest after its own work
// hands the harvest over and ends instead of waiting for it. So the threads are always
// doing work, never waiting for each other, and a bounded number of them cannot
// deadlock, whatever a name server sends.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "core/bounded_queue.h"

class TaskPool {
 public:
  // `name` names the threads ("name/1", "name/2", ...) which start with the first
  // submit; `capacity` bounds the tasks waiting for a thread.
  TaskPool(std::string name, size_t threads, size_t capacity);

  // Queues `body`, run later under `taskName`; false, leaving it unrun, when the queue
  // is full or no thread of the pool could start. Never waits.
  bool trySubmit(const char* taskName, std::function<void()> body);

  size_t threads() const { return threads_; }

  // Tests: the next `count` submits of tasks whose name begins with `namePrefix` are
  // refused as if the queue were full.
  void refuseForTesting(int count, std::string namePrefix);

 private:
  struct Task {
    const char* name = "";
    std::function<void()> body;
  };
  void startThreads();
  void work();
  bool refusedForTesting(const char* taskName);

  const std::string name_;
  const size_t threads_;
  BoundedQueue<Task> queue_;
  std::once_flag started_;
  std::atomic<size_t> running_{0};
  std::mutex testMu_;
  int refuseCount_ = 0;  // guarded by testMu_
  std::string refusePrefix_;
};

// The DNS subsystem's two pools (see dns.h): lookups and name-server queries, and
// delegated zone harvests.
TaskPool& queryPool();
TaskPool& harvestPool();
