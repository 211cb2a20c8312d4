// Inside the panel: the threads that run its readers, the handlers that wait on the
// database, so that the server's event-loop threads never do. A database that hangs
// then holds only these threads and their queue: the statistics, the log, the
// dashboard and a 401 are answered at once all the same.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace panel {

class ReaderPool {
 public:
  enum class Admission {
    kAccepted,     // the job runs on a reader thread
    kQueueFull,    // every thread busy and the queue at its limit: refused
    kAddressBusy,  // the address has perAddress jobs queued or running already: refused
  };

  // `threads` named "reader/1", ...; at most `queueLimit` jobs wait for one, and one
  // address may have at most `perAddress` jobs queued or running.
  ReaderPool(unsigned threads, size_t queueLimit, unsigned perAddress);
  // Runs what is queued still (each job answers a request that waits for it), then
  // ends the threads. Jobs submitted meanwhile are refused.
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Queues `work` for `address` unless that is refused; never waits. A reader thread
  // runs `work`, gives the address its place back, then runs `deliver` (which sends
  // the reply: a client that asks again at once finds its place free).
  Admission submit(const std::string& address, std::function<void()> work,
                   std::function<void()> deliver = {});

 private:
  struct Job {
    std::string address;
    std::function<void()> work, deliver;
  };
  void serve();

  const size_t queueLimit_;
  const unsigned perAddress_;
  std::mutex mu_;  // guards everything below
  std::condition_variable queued_;
  std::deque<Job> queue_;
  std::map<std::string, unsigned> inFlight_;  // queued or running, by address
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace panel
