// Inside the panel: what every connection is doing, and how long it may take.
//
// libmicrohttpd only closes a connection that stays silent, so a client that sends its
// head or its body a byte at a time, or takes its reply a few bytes at a time, holds a
// slot for as long as it likes, and a crowd of them can take every slot. So we follow
// each connection through its phases in a table of our own:
//  - waiting for a request head (a new one, with the TLS handshake, or a kept-alive one
//    after a reply): the head must be whole within kHeadSeconds;
//  - receiving a body: past kGraceSeconds it must have brought kMinBytesPerSecond for
//    every second beyond them;
//  - working (a handler or a reader thread has the request): the readers bound these;
//  - sending a reply: the reply must be taken within kGraceSeconds plus a second for
//    every kMinBytesPerSecond of it.
// A connection past its deadline is closed. In each of the three phases that depend on
// the client's pace, an address may have only so many connections and all addresses
// together only so many, well below the server's total. When there are too many, the
// oldest connection in that phase of the address that holds the most is closed, never
// the newcomer, so a client from another address that sends and reads at once is
// always served. The table also counts every connection of an address, for the limit
// per address in all (an IPv6 client counts by its /64).
//
// Closing is a shutdown() of the socket from outside the server's threads: the server
// then sees the end of the stream and closes the connection itself. The table is told
// of the close before the server closes the descriptor, and every shutdown happens
// under the table's lock, so it never reaches a descriptor that was reused.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

struct MHD_Connection;

namespace panel {

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHeadSeconds{10};
  static constexpr std::chrono::seconds kGraceSeconds{10};
  static constexpr size_t kMinBytesPerSecond = 1024;
  // In each of the head, body and reply phases:
  static constexpr unsigned kSlowPerAddress = 8;
  static constexpr unsigned kSlowInAll = 128;

  enum class Phase { kHead, kBody, kWorking, kReply };

  // With `sweep`, starts the thread that closes late connections once a second.
  explicit ConnectionWatch(unsigned connectionsPerAddress, bool sweep = true);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // Whether an address (its key: panel::clientKey) holds fewer connections than its
  // limit, checked before the server takes a new one.
  bool admits(const std::string& addressKey);

  // The server's events for one connection. accepted() gives its socket and the key
  // its address counts under; a connection past the address's limit is closed at once
  // (false). Then: its head complete, with a body to follow or not; bytes of its body;
  // its body complete; its reply queued (its size in bytes); the reply done (it waits
  // for the next head); closed.
  bool accepted(MHD_Connection* c, int fd, const std::string& addressKey,
                Clock::time_point now = Clock::now());
  void headArrived(MHD_Connection* c, bool bodyFollows, Clock::time_point now = Clock::now());
  void bodyReceived(MHD_Connection* c, size_t bytes);
  void bodyDone(MHD_Connection* c);
  void replying(MHD_Connection* c, size_t bytes, Clock::time_point now = Clock::now());
  void replied(MHD_Connection* c, Clock::time_point now = Clock::now());
  void closed(MHD_Connection* c);

  // Closes the connections past their deadline at `now`; returns how many.
  size_t closeLate(Clock::time_point now);

 private:
  static constexpr size_t kPhases = 4;
  struct Entry {
    int fd = -1;
    std::string key;
    Phase phase = Phase::kHead;
    bool counted = false;  // in the counts of its phase
    Clock::time_point since;
    size_t bytes = 0;  // of the body so far, or of the reply
  };
  struct Counts {
    unsigned connections = 0;
    std::array<unsigned, kPhases> inPhase{};
  };
  static bool limited(Phase p) { return p != Phase::kWorking; }
  bool late(const Entry& e, Clock::time_point now) const;
  void enter(Entry& e, Phase p, Clock::time_point now);
  void leave(Entry& e);
  bool closeOldestOf(const std::string& key, Phase p);
  void close(Entry& e);
  void enforceLimits(const std::string& key, Phase p);

  const unsigned connectionsPerAddress_;
  std::mutex mu_;
  std::unordered_map<MHD_Connection*, Entry> connections_;  // guarded by mu_
  std::unordered_map<std::string, Counts> per_;             // guarded by mu_
  std::array<unsigned, kPhases> inAll_{};                   // guarded by mu_
  std::condition_variable_any wake_;
  std::jthread sweeper_;
};

}  // namespace panel
