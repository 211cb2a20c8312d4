// The panel's reader threads on their own: what they take, what they refuse, and that
// a refusal holds for as long as the jobs that caused it run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "panel/readers.h"

namespace {

// Jobs that wait for release(), and a count of those that started, ended and were
// delivered (the pool delivers a job once it has given its address's place back).
class Gate {
 public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      ++ended_;
      changed_.notify_all();
    };
  }
  void waitUntilStarted(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  std::function<void()> deliver() {
    return [this] {
      std::lock_guard lock(mu_);
      ++delivered_;
      changed_.notify_all();
    };
  }
  void waitUntilDelivered(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return delivered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0, ended_ = 0, delivered_ = 0;
  bool open_ = false;
};

using Admission = panel::ReaderPool::Admission;

TEST(ReaderPool, RefusesPastTheQueueAndPastAnAddresssShare) {
  Gate gate;
  {
    panel::ReaderPool pool(/*threads=*/2, /*queueLimit=*/3, /*perAddress=*/2);
    ASSERT_EQ(pool.submit("a", gate.job(), gate.deliver()), Admission::kAccepted);
    ASSERT_EQ(pool.submit("b", gate.job(), gate.deliver()), Admission::kAccepted);
    gate.waitUntilStarted(2);  // both threads held

    struct Case {
      const char* address;
      Admission want;
    };
    const Case cases[] = {
        {"a", Admission::kAccepted},     // a: one running, one queued
        {"a", Admission::kAddressBusy},  // a third from a
        {"c", Admission::kAccepted},
        {"c", Admission::kAccepted},   // the queue is full
        {"d", Admission::kQueueFull},  // a new address finds no room
        {"b", Admission::kQueueFull},
        {"a", Admission::kAddressBusy},  // an address past its share hears that first
    };
    for (const Case& c : cases)
      EXPECT_EQ(pool.submit(c.address, gate.job(), gate.deliver()), c.want) << c.address;

    gate.release();
    gate.waitUntilDelivered(5);
    // Every place is given back once its job ends.
    for (const char* address : {"a", "a", "d"})
      EXPECT_EQ(pool.submit(address, gate.job()), Admission::kAccepted) << address;
  }  // the pool ends only after what was queued has run
  EXPECT_EQ(gate.ended(), 8);
}

}  // namespace
