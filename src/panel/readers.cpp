/*
 * A bounded queue of jobs, drained by a fixed set of threads under one mutex. submit() checks both
 * limits, then counts and queues the job; serve(), the loop of each thread, takes jobs from the
 * front and runs them with the mutex released. The destructor sets the stop flag, wakes the
 * threads and joins them once the queue is empty.
 */
#include "panel/readers.h"

#include <exception>

#include "core/log.h"
#include "core/tasks.h"

namespace panel {

ReaderPool::ReaderPool(unsigned threads, size_t queueLimit, unsigned perAddress)
    : queueLimit_(queueLimit), perAddress_(perAddress) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, i] {
      nameThisThread("reader/" + std::to_string(i + 1));
      serve();
    });
}

ReaderPool::~ReaderPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& t : threads_) t.join();
}

ReaderPool::Admission ReaderPool::submit(const std::string& address, std::function<void()> work,
                                         std::function<void()> deliver) {
  {
    std::lock_guard lock(mu_);
    auto it = inFlight_.find(address);
    if (it != inFlight_.end() && it->second >= perAddress_) return Admission::kAddressBusy;
    if (stopping_ || queue_.size() >= queueLimit_) return Admission::kQueueFull;
    // Counted under the same lock as the check above, so two submissions at once cannot both take
    // an address's last place.
    ++inFlight_[address];
    queue_.push_back({address, std::move(work), std::move(deliver)});
  }
  queued_.notify_one();
  return Admission::kAccepted;
}

void ReaderPool::serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to answer
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job.work();
    } catch (const std::exception& e) {  // the work answers its request itself
      logMsg("[❌ WEB-UI] A reader failed: %s", e.what());
    }
    {
      std::lock_guard lock(mu_);
      auto it = inFlight_.find(job.address);
      // submit() counted this job, so the entry exists; erasing it at zero keeps idle addresses
      // out of the map.
      if (--it->second == 0) inFlight_.erase(it);
    }
    if (job.deliver) job.deliver();
  }
}

}  // namespace panel
