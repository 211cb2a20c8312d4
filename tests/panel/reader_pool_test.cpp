// The panel's reader threads on their own: what they take, what they refuse, that a
// refusal holds for as long as the jobs that caused it run, and the order and the
// refusals of the fair share by time, on a clock of the test's own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "panel/readers.h"

namespace {

constexpr auto kPatience = std::chrono::minutes(1);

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
  // Each wait ends as soon as its count is reached, or fails after a minute.
  bool waitUntilStarted(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return started_ >= n; });
  }
  std::function<void()> deliver() {
    return [this] {
      std::lock_guard lock(mu_);
      ++delivered_;
      changed_.notify_all();
    };
  }
  bool waitUntilDelivered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return delivered_ >= n; });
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

// Opens a gate when the scope ends, so that a failed assertion never leaves a pool (one
// declared before this) waiting on it as it ends.
struct OpenAtExit {
  Gate& gate;
  ~OpenAtExit() { gate.release(); }
};

using Admission = panel::ReaderPool::Admission;
using TimePoint = panel::ReaderPool::TimePoint;

// A clock that moves only when a job says how long it took.
class TestClock {
 public:
  std::function<TimePoint()> clock() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  TimePoint now_;
};

// The order jobs ran in, by name.
class Journal {
 public:
  std::function<void()> job(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      ran_.push_back(name);
    };
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ran_;
};

TEST(ReaderPool, RefusesPastTheQueueAndPastAnAddresssShare) {
  Gate gate;
  {
    TestClock still;  // no address gets ahead of another by the time it used
    panel::ReaderPool pool(/*threads=*/2, /*queueLimit=*/3, /*perAddress=*/2, still.clock());
    OpenAtExit open{gate};
    ASSERT_EQ(pool.submit("a", gate.job(), gate.deliver()), Admission::kAccepted);
    ASSERT_EQ(pool.submit("b", gate.job(), gate.deliver()), Admission::kAccepted);
    ASSERT_TRUE(gate.waitUntilStarted(2));  // both threads held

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
    EXPECT_TRUE(gate.waitUntilDelivered(5));
    // Every place is given back once its job ends.
    for (const char* address : {"a", "a", "d"})
      EXPECT_EQ(pool.submit(address, gate.job()), Admission::kAccepted) << address;
  }  // the pool ends only after what was queued has run
  EXPECT_EQ(gate.ended(), 8);
}

// One IPv6 host may have many addresses: its /64 counts as one address.
TEST(ReaderPool, AnIPv6NetworkCountsAsOneAddress) {
  Gate gate;
  TestClock still;
  {
    panel::ReaderPool pool(/*threads=*/1, /*queueLimit=*/8, /*perAddress=*/1, still.clock());
    OpenAtExit open{gate};
    ASSERT_EQ(pool.submit("2001:db8:1:2::1", gate.job(), gate.deliver()), Admission::kAccepted);
    ASSERT_TRUE(gate.waitUntilStarted(1));
    struct Case {
      const char* address;
      Admission want;
    };
    const Case cases[] = {
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", Admission::kAddressBusy},
        {"2001:db8:1:3::1", Admission::kAccepted},  // another network
        {"10.0.0.1", Admission::kAccepted},
        {"10.0.0.2", Admission::kAccepted},  // IPv4 addresses count whole
        {"10.0.0.1", Admission::kAddressBusy},
    };
    for (const Case& c : cases)
      EXPECT_EQ(pool.submit(c.address, gate.job(), gate.deliver()), c.want) << c.address;
    gate.release();
  }
  EXPECT_EQ(gate.ended(), 4);
}

// An address that held the threads for long waits behind those that used little, in
// the order theirs came; once its time has decayed it is served in its turn again.
TEST(ReaderPool, AnAddressThatUsedMuchTimeIsServedAfterQuietOnes) {
  TestClock clock;
  Journal journal;
  Gate done, first, second;
  panel::ReaderPool pool(/*threads=*/1, /*queueLimit=*/8, /*perAddress=*/4, clock.clock());
  OpenAtExit openFirst{first}, openSecond{second};
  ASSERT_EQ(pool.submit(
                "heavy", [&] { clock.advance(std::chrono::seconds(10)); }, done.deliver()),
            Admission::kAccepted);  // 10 s of a thread
  ASSERT_TRUE(done.waitUntilDelivered(1));

  auto queueBehindAGate = [&](Gate& gate, std::vector<const char*> addresses) {
    ASSERT_EQ(pool.submit("gate", gate.job(), gate.deliver()), Admission::kAccepted);
    ASSERT_TRUE(gate.waitUntilStarted(1));
    for (const char* address : addresses)
      ASSERT_EQ(pool.submit(address, journal.job(address), gate.deliver()), Admission::kAccepted);
    gate.release();
    ASSERT_TRUE(gate.waitUntilDelivered(1 + static_cast<int>(addresses.size())));
  };
  queueBehindAGate(first, {"heavy", "quiet", "heavy", "other", "quiet"});
  EXPECT_EQ(journal.ran(), (std::vector<std::string>{"quiet", "other", "quiet", "heavy", "heavy"}));

  // Twenty half-lives later its ten seconds are ten microseconds: first come, first
  // served.
  clock.advance(20 * panel::ReaderPool::kHalfLife);
  queueBehindAGate(second, {"heavy", "quiet"});
  const std::vector<std::string> ran = journal.ran();
  EXPECT_EQ(std::vector<std::string>(ran.end() - 2, ran.end()),
            (std::vector<std::string>{"heavy", "quiet"}));
}

// A full queue refuses an address that used the threads for long, but a quiet one takes
// the place of its last waiting job, which is refused in its stead (shed, then
// delivered, never run). Between addresses that used them alike the queue bound holds.
TEST(ReaderPool, AQuietAddressIsNotRefusedWhileAnotherFillsTheQueue) {
  TestClock clock;
  Journal journal;
  Gate gate, shed;
  {
    panel::ReaderPool pool(/*threads=*/1, /*queueLimit=*/2, /*perAddress=*/4, clock.clock());
    OpenAtExit open{gate};
    ASSERT_EQ(pool.submit(
                  "heavy", [&] { clock.advance(std::chrono::seconds(10)); }, shed.deliver()),
              Admission::kAccepted);
    ASSERT_TRUE(shed.waitUntilDelivered(1));
    ASSERT_EQ(pool.submit("heavy", gate.job(), gate.deliver()), Admission::kAccepted);
    ASSERT_TRUE(gate.waitUntilStarted(1));
    auto heavyJob = [&](const char* name) {
      return pool.submit("heavy", journal.job(name), shed.deliver(),
                         journal.job("shed " + std::string(name)));
    };
    ASSERT_EQ(heavyJob("heavy 1"), Admission::kAccepted);
    ASSERT_EQ(heavyJob("heavy 2"), Admission::kAccepted);  // the queue is full

    struct Case {
      const char* address;
      Admission want;
    };
    const Case cases[] = {
        {"heavy", Admission::kQueueFull},
        {"quiet", Admission::kAccepted},   // in the place of heavy 2
        {"other", Admission::kAccepted},   // in the place of heavy 1
        {"third", Admission::kQueueFull},  // no waiting job of a busier address
        {"heavy", Admission::kQueueFull},
    };
    for (const Case& c : cases)
      EXPECT_EQ(pool.submit(c.address, journal.job(c.address), gate.deliver()), c.want)
          << c.address;
    // Both heavy jobs are answered already, the gate still shut.
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(shed.waitUntilDelivered(3));
    EXPECT_EQ(journal.ran(), (std::vector<std::string>{"shed heavy 2", "shed heavy 1"}));
  }
  EXPECT_EQ(journal.ran(),
            (std::vector<std::string>{"shed heavy 2", "shed heavy 1", "quiet", "other"}));
}

}  // namespace
