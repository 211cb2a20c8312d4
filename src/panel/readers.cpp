/*
 * Shares a few threads among client addresses by the thread time each has used lately. submit()
 * queues a job, refuses it or pushes out a waiting one; serve(), run by each thread, picks the job
 * of the least charged address, runs it and books its time. The queue and usage_ change only under
 * mu_, while work, shed and deliver run without it. An address with jobs in flight keeps its
 * usage_ record, because forgetIdle() erases idle ones only, and the calls to usage_.at() rely on
 * that.
 */
#include "panel/readers.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include "core/log.h"
#include "core/tasks.h"
#include "panel/access.h"

namespace panel {

namespace {

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

ReaderPool::ReaderPool(unsigned threads, size_t queueLimit, unsigned perAddress,
                       std::function<TimePoint()> clock)
    : queueLimit_(queueLimit), perAddress_(perAddress), clock_(std::move(clock)) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, i] {
      nameThisThread("reader/" + std::to_string(i + 1));
      serve();
    });
}

ReaderPool::~ReaderPool() {
  {
    // Set under the lock, so a thread that has just found nothing to do cannot miss it before it
    // sleeps.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& t : threads_) t.join();
}

ReaderPool::TimePoint ReaderPool::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

double ReaderPool::decayed(const Usage& u, TimePoint t) const {
  // 4 seconds used count as 2 after one half-life of 2 seconds and as 1 after two.
  return u.used * std::exp2(-seconds(t - u.at) / seconds(kHalfLife));
}

double ReaderPool::charge(const Usage& u, TimePoint t) const {
  double c = decayed(u, t);
  // Running jobs count in full and without decay, so a long one weighs on its address before it
  // ends.
  for (TimePoint started : u.running) c += seconds(t - started);
  return c;
}

void ReaderPool::forgetIdle(TimePoint t) {
  if (usage_.size() <= kRemembered) return;
  std::vector<std::pair<double, std::map<std::string, Usage>::iterator>> idle;
  for (auto it = usage_.begin(); it != usage_.end(); ++it)
    if (it->second.inFlight == 0) idle.emplace_back(charge(it->second, t), it);
  // Down to three quarters, so that this runs once per many new addresses.
  const size_t excess = usage_.size() - std::min(usage_.size(), kRemembered * 3 / 4);
  const size_t n = std::min(excess, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + n, idle.end(),
                    [](const auto& a, const auto& z) { return a.first < z.first; });
  for (size_t i = 0; i < n; ++i) usage_.erase(idle[i].second);
}

ReaderPool::Admission ReaderPool::submit(const std::string& address, std::function<void()> work,
                                         std::function<void()> deliver,
                                         std::function<void()> shed) {
  const std::string key = clientKey(address);
  std::optional<Job> pushedOut;
  {
    std::lock_guard lock(mu_);
    auto found = usage_.find(key);
    if (found != usage_.end() && found->second.inFlight >= perAddress_)
      return Admission::kAddressBusy;
    if (stopping_) return Admission::kQueueFull;
    if (queue_.size() >= queueLimit_) {
      // The last waiting job of the address that used the threads most gives way to
      // an address that used them clearly less.
      const TimePoint t = now();
      const double mine = found == usage_.end() ? 0 : charge(found->second, t);
      auto victim = queue_.end();
      double most = 0;
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        const double c = charge(usage_.at(it->key), t);
        // Jobs of one address have equal charges at t, so >= moves on to the last of them.
        if (victim == queue_.end() || c >= most) {
          victim = it;
          most = c;
        }
      }
      // A victim charged 0.50 seconds does not yield to an address at 0.45, since the gap is under
      // 0.1. With a queue limit of 0 there is no victim at all.
      if (victim == queue_.end() || most - mine < seconds(kShedMargin))
        return Admission::kQueueFull;
      pushedOut = std::move(*victim);
      queue_.erase(victim);
      // A job pushed out never reaches serve(), so its place is given back here.
      --usage_.at(pushedOut->key).inFlight;
    }
    ++usage_[key].inFlight;
    queue_.push_back({key, std::move(work), std::move(deliver), std::move(shed)});
  }
  queued_.notify_one();
  if (pushedOut) {
    if (pushedOut->shed) pushedOut->shed();
    if (pushedOut->deliver) pushedOut->deliver();
  }
  return Admission::kAccepted;
}

void ReaderPool::serve() {
  for (;;) {
    Job job;
    std::multiset<TimePoint>::iterator running;
    TimePoint started;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to answer
      // The first job of the address that used the threads least, addresses within
      // kTie of each other taken in the order their jobs came.
      started = now();
      auto next = queue_.begin();
      double least = charge(usage_.at(next->key), started);
      for (auto it = std::next(queue_.begin()); it != queue_.end(); ++it) {
        const double c = charge(usage_.at(it->key), started);
        // Only a charge lower by more than kTie displaces an earlier job, so near equals keep
        // their order.
        if (c < least - seconds(kTie)) {
          next = it;
          least = c;
        }
      }
      job = std::move(*next);
      queue_.erase(next);
      // The iterator stays valid while other jobs of the address start and end, and it later
      // removes exactly this start.
      running = usage_.at(job.key).running.insert(started);
    }
    try {
      job.work();
    } catch (const std::exception& e) {  // the work answers its request itself
      logMsg("[❌ WEB-UI] A reader failed: %s", e.what());
    }
    {
      std::lock_guard lock(mu_);
      const TimePoint ended = now();
      Usage& u = usage_.at(job.key);
      u.running.erase(running);
      // decayed() needs the old u.at, so that is updated afterwards: 2 seconds booked 2 seconds
      // ago plus a run of 0.5 give 1.5.
      u.used = decayed(u, ended) + seconds(ended - started);
      u.at = ended;
      --u.inFlight;
      // Comes after the count is lowered, so this address may be forgotten too.
      forgetIdle(ended);
    }
    if (job.deliver) job.deliver();
  }
}

}  // namespace panel
