/*
 * Keeps one record per connection, moves it from phase to phase as the server reports events, and
 * shuts down the sockets that are late or one too many. The event methods take mu_, look the
 * connection up and mostly go through enter(), which pairs with leave() to keep the counts in per_
 * and inAll_ equal to what the records say. enforceLimits() then trims the phase just entered, and
 * closeLate() applies the deadlines. A shutdown only marks the record with fd -1; the record and
 * its place in the address's total stay until closed() removes them.
 */
#include "panel/heads.h"

#include <pthread.h>
#include <sys/socket.h>

namespace panel {

namespace {

// The enumerators run from 0 and serve as subscripts of arrays of kPhases elements, so a phase
// added to the enum needs kPhases raised with it.
size_t index(ConnectionWatch::Phase p) {
  return static_cast<size_t>(p);
}

}  // namespace

ConnectionWatch::ConnectionWatch(unsigned connectionsPerAddress, bool sweep)
    : connectionsPerAddress_(connectionsPerAddress) {
  if (!sweep) return;
  sweeper_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "panel/watch");
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      // The predicate is never true, so a spurious wakeup does not cut the second short. A stop
      // request does end the wait, which keeps destruction quick.
      wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      if (stop.stop_requested()) break;
      // closeLate() locks mu_ itself, and a std::mutex cannot be locked twice by one thread.
      lock.unlock();
      closeLate(Clock::now());
      lock.lock();
    }
  });
}

ConnectionWatch::~ConnectionWatch() {
  if (!sweeper_.joinable()) return;
  sweeper_.request_stop();
  sweeper_.join();
}

bool ConnectionWatch::admits(const std::string& addressKey) {
  std::lock_guard lock(mu_);
  auto it = per_.find(addressKey);
  return it == per_.end() || it->second.connections < connectionsPerAddress_;
}

bool ConnectionWatch::accepted(MHD_Connection* c, int fd, const std::string& addressKey,
                               Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& e = connections_[c];
  e.fd = fd;
  e.key = addressKey;
  // The count rises before the test: with a limit of 32 the 33rd connection makes it 33 and is
  // refused. It stays counted until closed() takes it off again.
  if (++per_[addressKey].connections > connectionsPerAddress_) {
    (void)::shutdown(fd, SHUT_RDWR);  // the newcomer: the address's older connections go on
    // With no descriptor, enter() ignores this record, so later events cannot count a refused
    // connection in a phase.
    e.fd = -1;
    return false;
  }
  enter(e, Phase::kHead, now);
  enforceLimits(addressKey, Phase::kHead);
  return true;
}

void ConnectionWatch::headArrived(MHD_Connection* c, bool bodyFollows, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it == connections_.end()) return;
  enter(it->second, bodyFollows ? Phase::kBody : Phase::kWorking, now);
  if (bodyFollows) enforceLimits(it->second.key, Phase::kBody);
}

void ConnectionWatch::bodyReceived(MHD_Connection* c, size_t bytes) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  // Outside kBody the field may hold the size of a reply, which must not grow with what arrives.
  if (it != connections_.end() && it->second.phase == Phase::kBody) it->second.bytes += bytes;
}

void ConnectionWatch::bodyDone(MHD_Connection* c) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it != connections_.end() && it->second.phase == Phase::kBody)
    enter(it->second, Phase::kWorking, Clock::now());
}

void ConnectionWatch::replying(MHD_Connection* c, size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it == connections_.end()) return;
  enter(it->second, Phase::kReply, now);
  // Set after enter(), which resets bytes to 0.
  it->second.bytes = bytes;
  enforceLimits(it->second.key, Phase::kReply);
}

void ConnectionWatch::replied(MHD_Connection* c, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it == connections_.end()) return;
  enter(it->second, Phase::kHead, now);
  enforceLimits(it->second.key, Phase::kHead);
}

void ConnectionWatch::closed(MHD_Connection* c) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it == connections_.end()) return;
  // Must come before the address's counts are erased, since leave() lowers the phase count kept in
  // them.
  leave(it->second);
  if (auto counts = per_.find(it->second.key);
      counts != per_.end() && --counts->second.connections == 0)
    per_.erase(counts);
  connections_.erase(it);
}

size_t ConnectionWatch::closeLate(Clock::time_point now) {
  std::lock_guard lock(mu_);
  size_t closedNow = 0;
  // Records are changed but not erased here, so the iteration stays valid.
  for (auto& [c, e] : connections_)
    if (e.fd >= 0 && late(e, now)) {
      close(e);
      ++closedNow;
    }
  return closedNow;
}

// A body owes kMinBytesPerSecond for every second past the grace; a reply of n bytes
// has the grace and n / kMinBytesPerSecond seconds.
bool ConnectionWatch::late(const Entry& e, Clock::time_point now) const {
  auto taken = now - e.since;
  switch (e.phase) {
    case Phase::kHead:
      return taken >= kHeadSeconds;
    case Phase::kBody: {
      if (taken <= kGraceSeconds) return false;
      // A body 15 seconds old is 5 past the grace and owes 5 * 1024 = 5120 bytes; with 5119 it is
      // late.
      auto owed = std::chrono::duration<double>(taken - kGraceSeconds).count() * kMinBytesPerSecond;
      return static_cast<double>(e.bytes) < owed;
    }
    case Phase::kReply:
      // Worked out as a double, so part of a second counts: 512 bytes allow 10.5 seconds, 10240
      // bytes allow 20.
      return taken >= kGraceSeconds + std::chrono::duration<double>(static_cast<double>(e.bytes) /
                                                                    kMinBytesPerSecond);
    case Phase::kWorking:
      return false;
  }
  return false;
}

// A connection already closed stays out of every phase until the server is done with it.
void ConnectionWatch::enter(Entry& e, Phase p, Clock::time_point now) {
  if (e.fd < 0) return;
  // leave() reads e.phase to know which counts to lower, so it runs before the phase is
  // overwritten.
  leave(e);
  e.phase = p;
  e.since = now;
  e.bytes = 0;
  e.counted = true;
  ++per_[e.key].inPhase[index(p)];
  ++inAll_[index(p)];
}

void ConnectionWatch::leave(Entry& e) {
  // Makes a second call harmless: close() and a later closed() both come here, and the unsigned
  // counts would wrap if lowered twice.
  if (!e.counted) return;
  e.counted = false;
  --inAll_[index(e.phase)];
  if (auto it = per_.find(e.key); it != per_.end()) --it->second.inPhase[index(e.phase)];
}

// The socket is shut down and the entry leaves its phase; the server closes the
// connection when it next looks at it, and then tells closed().
void ConnectionWatch::close(Entry& e) {
  leave(e);
  if (e.fd >= 0) (void)::shutdown(e.fd, SHUT_RDWR);
  e.fd = -1;
}

bool ConnectionWatch::closeOldestOf(const std::string& key, Phase p) {
  Entry* oldest = nullptr;
  // Age runs from the entry into the present phase, not from accept: a kept-alive connection is as
  // old as its last reply.
  for (auto& [c, e] : connections_)
    if (e.fd >= 0 && e.phase == p && e.key == key && (!oldest || e.since < oldest->since))
      oldest = &e;
  if (oldest) close(*oldest);
  return oldest != nullptr;
}

void ConnectionWatch::enforceLimits(const std::string& key, Phase p) {
  if (!limited(p)) return;
  const size_t i = index(p);
  // Each close lowers inPhase through leave(), so a ninth connection costs one round. The break
  // ends the loop if no open connection matches.
  for (auto it = per_.find(key); it != per_.end() && it->second.inPhase[i] > kSlowPerAddress;
       it = per_.find(key))
    if (!closeOldestOf(key, p)) break;
  while (inAll_[i] > kSlowInAll) {
    const std::string* most = nullptr;
    unsigned count = 0;
    // Finds the address with the highest count in this phase; on a tie the first one met stays
    // chosen.
    for (const auto& [k, counts] : per_)
      if (counts.inPhase[i] > count) {
        most = &k;
        count = counts.inPhase[i];
      }
    if (!most || !closeOldestOf(std::string(*most), p)) break;
  }
}

}  // namespace panel
