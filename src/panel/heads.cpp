/*
 * Keeps the table of connections and, beside it, how many wait for a head per address key and in
 * all. The server's events move an entry in and out of waiting through startWaiting() and
 * stopWaiting(), which alone change the counts; a new wait then runs enforceLimits(). A thread
 * calls closeLate() every second. The private helpers expect mu_ to be held already.
 */
#include "panel/heads.h"

#include <pthread.h>
#include <sys/socket.h>

namespace panel {

HeadWatch::HeadWatch()
    : sweeper_([this](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "panel/heads");
        std::unique_lock lock(mu_);
        while (!stop.stop_requested()) {
          // The predicate is constantly false, so only the second running out or a stop request
          // ends the wait.
          wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
          if (stop.stop_requested()) break;
          // closeLate() takes mu_ itself, and the mutex is not recursive.
          lock.unlock();
          closeLate(Clock::now());
          lock.lock();
        }
      }) {}

HeadWatch::~HeadWatch() {
  sweeper_.request_stop();
  sweeper_.join();
}

void HeadWatch::accepted(MHD_Connection* c, int fd, const std::string& addressKey) {
  std::lock_guard lock(mu_);
  Entry& e = connections_[c];
  e.fd = fd;
  e.key = addressKey;
  startWaiting(e, Clock::now());
  enforceLimits(addressKey);
}

void HeadWatch::headArrived(MHD_Connection* c) {
  std::lock_guard lock(mu_);
  if (auto it = connections_.find(c); it != connections_.end()) stopWaiting(it->second);
}

void HeadWatch::replied(MHD_Connection* c) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  // A descriptor of -1 means close() has shut the socket down, so the entry must not count again.
  if (it == connections_.end() || it->second.fd < 0) return;
  startWaiting(it->second, Clock::now());
  enforceLimits(it->second.key);
}

void HeadWatch::closed(MHD_Connection* c) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it == connections_.end()) return;
  stopWaiting(it->second);
  connections_.erase(it);
}

size_t HeadWatch::closeLate(Clock::time_point now) {
  std::lock_guard lock(mu_);
  size_t closedNow = 0;
  for (auto& [c, e] : connections_)
    if (e.waiting && now - e.since >= kHeadSeconds) {
      close(e);
      ++closedNow;
    }
  return closedNow;
}

void HeadWatch::startWaiting(Entry& e, Clock::time_point now) {
  // An entry already waiting is not counted twice; only its time starts again.
  if (!e.waiting) {
    ++waitingPer_[e.key];
    ++waitingInAll_;
  }
  e.waiting = true;
  e.since = now;
}

void HeadWatch::stopWaiting(Entry& e) {
  if (!e.waiting) return;
  e.waiting = false;
  --waitingInAll_;
  // Dropping a key at zero keeps waitingPer_ to addresses that have a waiting connection.
  if (auto it = waitingPer_.find(e.key); it != waitingPer_.end() && --it->second == 0)
    waitingPer_.erase(it);
}

// The socket is shut down and the entry stops counting; the server closes the
// connection when it next looks at it, and then tells closed().
void HeadWatch::close(Entry& e) {
  stopWaiting(e);
  if (e.fd >= 0) (void)::shutdown(e.fd, SHUT_RDWR);
  e.fd = -1;
}

bool HeadWatch::closeOldestOf(const std::string& key) {
  Entry* oldest = nullptr;
  for (auto& [c, e] : connections_)
    if (e.waiting && e.key == key && (!oldest || e.since < oldest->since)) oldest = &e;
  if (oldest) close(*oldest);
  return oldest != nullptr;
}

void HeadWatch::enforceLimits(const std::string& key) {
  // Looked up afresh each round, because closing may erase the key. With a limit of 8, a ninth
  // waiting connection closes one.
  for (auto it = waitingPer_.find(key); it != waitingPer_.end() && it->second > kWaitingPerAddress;
       it = waitingPer_.find(key))
    if (!closeOldestOf(key)) break;
  while (waitingInAll_ > kWaitingInAll && !waitingPer_.empty()) {
    auto most = waitingPer_.begin();
    for (auto it = waitingPer_.begin(); it != waitingPer_.end(); ++it)
      if (it->second > most->second) most = it;
    // The key is copied because closing its last waiting connection erases the map node that holds
    // it.
    if (!closeOldestOf(std::string(most->first))) break;
  }
}

}  // namespace panel
