// Inside the panel: connections that have not yet sent a whole request head.
//
// libmicrohttpd only closes a connection that stays silent, so a client that sends its
// head a byte at a time holds a slot for as long as it likes, and a crowd of them can
// take every slot. We keep the connections that wait for a head (new ones, with the
// TLS handshake, and kept-alive ones after a reply) in a table of our own: each must
// bring its head within kHeadSeconds, and there may be only so many per address and in
// all, well below the server's total. When there are too many, the oldest waiting
// connection of the address that holds the most is closed, never the newcomer, so a
// client from another address that sends its request at once is always served.
//
// Closing is a shutdown() of the socket from outside the server's threads: the server
// then sees the end of the stream and closes the connection itself. The table is told
// of the close before the server closes the descriptor, and every shutdown happens
// under the table's lock, so it never reaches a descriptor that was reused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

struct MHD_Connection;

namespace panel {

class HeadWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHeadSeconds{10};
  static constexpr unsigned kWaitingPerAddress = 8;
  static constexpr unsigned kWaitingInAll = 128;

  // Starts the thread that closes late connections once a second.
  HeadWatch();
  ~HeadWatch();
  HeadWatch(const HeadWatch&) = delete;
  HeadWatch& operator=(const HeadWatch&) = delete;

  // The server's events for one connection: accepted (its socket and the key its
  // address counts under), its head complete, its reply done (it waits for the next
  // head), closed.
  void accepted(MHD_Connection* c, int fd, const std::string& addressKey);
  void headArrived(MHD_Connection* c);
  void replied(MHD_Connection* c);
  void closed(MHD_Connection* c);

  // Closes the connections whose head is late at `now`; returns how many.
  size_t closeLate(Clock::time_point now);

 private:
  struct Entry {
    int fd = -1;
    std::string key;
    bool waiting = false;
    Clock::time_point since;
  };
  void startWaiting(Entry& e, Clock::time_point now);
  void stopWaiting(Entry& e);
  bool closeOldestOf(const std::string& key);
  void close(Entry& e);
  void enforceLimits(const std::string& key);

  std::mutex mu_;
  std::unordered_map<MHD_Connection*, Entry> connections_;  // guarded by mu_
  std::unordered_map<std::string, unsigned> waitingPer_;    // guarded by mu_
  unsigned waitingInAll_ = 0;                               // guarded by mu_
  std::condition_variable_any wake_;
  std::jthread sweeper_;
};

}  // namespace panel
