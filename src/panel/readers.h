// Inside the panel: the threads that run its readers, the handlers that wait on the
// database, so that the server's event-loop threads never do. A database that hangs
// then holds only these threads and their queue: the statistics, the log, the
// dashboard and a 401 are answered at once all the same. A client that asks for
// costly searches gets a fair share of the threads by the time it uses, so it cannot
// crowd out the others' cheap ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace panel {

// Jobs are served by the time their address has held a reader thread lately, not in
// the order they came: of the jobs waiting, a thread takes one of the address that
// used the threads least (its time decays by half every kHalfLife, and its running
// jobs count with the time they have run so far); jobs of one address, and of
// addresses whose times differ by less than kTie, go in the order they came. When the
// queue is full, a job of an address that used the threads at least kShedMargin less
// than the one that used them most takes the place of that address's last waiting
// job, which is refused. Addresses count by clientKey(): an IPv6 address by its /64.
class ReaderPool {
 public:
  enum class Admission {
    kAccepted,     // the job runs on a reader thread
    kQueueFull,    // every thread busy and the queue at its limit: refused
    kAddressBusy,  // the address has perAddress jobs queued or running already: refused
  };
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::seconds kHalfLife{2};
  static constexpr std::chrono::milliseconds kTie{1};
  static constexpr std::chrono::milliseconds kShedMargin{100};
  // Addresses whose time is remembered while none of their jobs is in flight; past
  // this many, those that used the least are forgotten first.
  static constexpr size_t kRemembered = 4096;

  // `threads` named "reader/1", ...; at most `queueLimit` jobs wait for one, and one
  // address may have at most `perAddress` jobs queued or running. `clock` tells the
  // time the jobs take (the steady clock when empty).
  ReaderPool(unsigned threads, size_t queueLimit, unsigned perAddress,
             std::function<TimePoint()> clock = {});
  // Runs what is queued still (each job answers a request that waits for it), then
  // ends the threads. Jobs submitted meanwhile are refused.
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Queues `work` for `address` unless that is refused; never waits. A reader thread
  // runs `work`, gives the address its place back, then runs `deliver` (which sends
  // the reply: a client that asks again at once finds its place free). A waiting job
  // that loses its place to a quieter address's runs `shed` instead of `work` (on the
  // thread that submitted the other), then `deliver`.
  Admission submit(const std::string& address, std::function<void()> work,
                   std::function<void()> deliver = {}, std::function<void()> shed = {});

 private:
  struct Job {
    std::string key;
    std::function<void()> work, deliver, shed;
  };
  // What an address used of the threads, and what it has in flight.
  struct Usage {
    unsigned inFlight = 0;  // queued or running
    double used = 0;        // seconds of threads' time, decayed, as of `at`
    TimePoint at;
    std::multiset<TimePoint> running;  // when each of its running jobs started
  };
  void serve();
  TimePoint now() const;
  // The address's time of the jobs that ended, as of `t`, in seconds; charge() adds
  // the time its running jobs have run so far. Guarded by mu_.
  double decayed(const Usage& u, TimePoint t) const;
  double charge(const Usage& u, TimePoint t) const;
  // Forgets addresses with nothing in flight once more than kRemembered are known.
  void forgetIdle(TimePoint t);

  const size_t queueLimit_;
  const unsigned perAddress_;
  const std::function<TimePoint()> clock_;
  std::mutex mu_;  // guards everything below
  std::condition_variable queued_;
  std::deque<Job> queue_;
  std::map<std::string, Usage> usage_;  // by client key
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace panel
