/*
 * Runs queued DNS tasks on a fixed set of threads. The first submit starts the threads, and each
 * submit puts a named body on a bounded queue. Each thread takes one task at a time, runs it and
 * logs a std::exception under the task's name.
 */
#include "dns/task_pool.h"

#include <exception>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/tasks.h"
#include "dns/dns.h"

TaskPool::TaskPool(std::string name, size_t threads, size_t capacity)
    : name_(std::move(name)), threads_(threads), queue_(capacity) {}

void TaskPool::startThreads() {
  // running_ counts just the threads that did start, so a pool with some of them missing still
  // takes tasks.
  for (size_t i = 0; i < threads_; ++i)
    if (startTask(name_ + "/" + std::to_string(i + 1), [this] { work(); })) running_.fetch_add(1);
}

bool TaskPool::trySubmit(const char* taskName, std::function<void()> body) {
  // Submitters that arrive together wait here until startThreads has returned, so the check of
  // running_ below sees the final count.
  std::call_once(started_, [this] { startThreads(); });
  if (running_.load() == 0 || refusedForTesting(taskName)) return false;
  Task task{taskName, std::move(body)};
  return queue_.tryPut(task);
}

// The threads live as long as the process; one failing task never ends one.
void TaskPool::work() {
  for (;;) {
    Task task = queue_.take();
    try {
      task.body();
    } catch (const std::exception& e) {
      logMsg("[❌ SYSTEM] Task %s ended with an error: %s", task.name, e.what());
    }
  }
}

void TaskPool::refuseForTesting(int count, std::string namePrefix) {
  std::lock_guard lock(testMu_);
  refuseCount_ = count;
  refusePrefix_ = std::move(namePrefix);
}

bool TaskPool::refusedForTesting(const char* taskName) {
  std::lock_guard lock(testMu_);
  // An empty prefix matches every task name.
  if (refuseCount_ <= 0 ||
      std::string_view(taskName).substr(0, refusePrefix_.size()) != refusePrefix_)
    return false;
  --refuseCount_;
  return true;
}

// Process-wide and never destroyed: their threads wait on them for as long as the
// process runs.
TaskPool& queryPool() {
  static TaskPool* pool = new TaskPool("dns/query", kDnsQueryThreads, kDnsQueueCapacity);
  return *pool;
}
TaskPool& harvestPool() {
  static TaskPool* pool = new TaskPool("dns/harvest", kDnsHarvestThreads, kDnsQueueCapacity);
  return *pool;
}
