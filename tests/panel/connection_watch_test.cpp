// The panel's watch over its connections on its own, with socket pairs for the
// connections and the time given: each phase's deadline, the limits of the phases that
// depend on the client's pace, and the limit per address in all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "panel/heads.h"

namespace {

using panel::ConnectionWatch;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection as the watch sees it: a made-up handle and the server's end of a socket
// pair; closed() tells whether the watch shut it down.
struct Client {
  int ours = -1, server = -1;
  Client() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
      ours = fds[0];
      server = fds[1];
    }
  }
  ~Client() {
    ::close(ours);
    ::close(server);
  }
  MHD_Connection* handle() { return reinterpret_cast<MHD_Connection*>(this); }
  bool closed() const {
    char byte;
    return ::recv(ours, &byte, 1, 0) == 0;
  }
};

class Watch : public ::testing::Test {
 protected:
  static constexpr unsigned kPerAddress = 32;
  ConnectionWatch watch{kPerAddress, /*sweep=*/false};
  ConnectionWatch::Clock::time_point t0 = ConnectionWatch::Clock::now();
  std::deque<Client> clients;  // stable addresses

  Client& accept(const std::string& key, milliseconds at = {}) {
    Client& c = clients.emplace_back();
    EXPECT_GE(c.server, 0);
    EXPECT_TRUE(watch.accepted(c.handle(), c.server, key, t0 + at));
    return c;
  }
};

TEST_F(Watch, EachPhaseHasItsDeadline) {
  struct Case {
    const char* what;
    ConnectionWatch::Phase phase;
    size_t bytes;  // of the body received, or of the reply
    milliseconds open, closed;
  };
  using P = ConnectionWatch::Phase;
  const Case cases[] = {
      {"a head", P::kHead, 0, milliseconds(9'900), milliseconds(10'000)},
      // 1 KiB/s past a 10 s grace: 5 KiB are owed at 15 s.
      {"a body that keeps pace", P::kBody, 5 << 10, milliseconds(15'000), milliseconds(15'100)},
      {"a body that stopped", P::kBody, 0, milliseconds(10'000), milliseconds(10'100)},
      // 10 s and a second per KiB.
      {"a reply of 10 KiB", P::kReply, 10 << 10, milliseconds(19'900), milliseconds(20'000)},
      {"a reply of 400 KiB", P::kReply, 400 << 10, milliseconds(409'000), milliseconds(410'000)},
      {"a request at work", P::kWorking, 0, milliseconds(3'600'000), milliseconds::max()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client& c = accept("192.0.2.1");
    if (k.phase != P::kHead) watch.headArrived(c.handle(), k.phase == P::kBody, t0);
    if (k.phase == P::kBody) watch.bodyReceived(c.handle(), k.bytes);
    if (k.phase == P::kReply) watch.replying(c.handle(), k.bytes, t0);
    watch.closeLate(t0 + k.open);
    EXPECT_FALSE(c.closed());
    if (k.closed != milliseconds::max()) {
      watch.closeLate(t0 + k.closed);
      EXPECT_TRUE(c.closed());
    }
    watch.closed(c.handle());
  }
}

TEST_F(Watch, AReplyDoneWaitsForTheNextHeadWithAFreshDeadline) {
  Client& c = accept("192.0.2.1");
  watch.headArrived(c.handle(), false, t0);
  watch.replying(c.handle(), 100, t0);
  watch.replied(c.handle(), t0 + seconds(8));
  watch.closeLate(t0 + seconds(17));
  EXPECT_FALSE(c.closed());
  watch.closeLate(t0 + seconds(18));
  EXPECT_TRUE(c.closed());
}

// Past a phase's limit the oldest connection in it of the address that holds the most
// goes, never another address's, and never one in another phase.
TEST_F(Watch, SlowPhasesAreLimitedPerAddressAndInAll) {
  using P = ConnectionWatch::Phase;
  for (P phase : {P::kHead, P::kBody, P::kReply}) {
    SCOPED_TRACE(static_cast<int>(phase));
    auto enter = [&](Client& c, milliseconds at) {
      if (phase == P::kHead) return;
      watch.headArrived(c.handle(), phase == P::kBody, t0 + at);
      if (phase == P::kReply) watch.replying(c.handle(), 100, t0 + at);
    };
    Client& working = accept("192.0.2.200");  // the same address, in no slow phase
    watch.headArrived(working.handle(), false, t0);

    std::vector<Client*> one;
    for (unsigned i = 0; i <= ConnectionWatch::kSlowPerAddress; ++i) {
      one.push_back(&accept("192.0.2.200", milliseconds(i + 1)));
      enter(*one.back(), milliseconds(i + 1));
    }
    EXPECT_TRUE(one.front()->closed());
    for (size_t i = 1; i < one.size(); ++i) EXPECT_FALSE(one[i]->closed()) << i;
    EXPECT_FALSE(working.closed());

    // Many addresses with fewer each, and a lone one: the lone one stays.
    Client& lone = accept("198.51.100.1");
    enter(lone, {});
    std::vector<Client*> crowd;
    for (unsigned i = 0; crowd.size() < ConnectionWatch::kSlowInAll; ++i) {
      crowd.push_back(&accept("203.0.113." + std::to_string(i % 20), milliseconds(100 + i)));
      enter(*crowd.back(), milliseconds(100 + i));
    }
    EXPECT_FALSE(lone.closed());
    EXPECT_FALSE(working.closed());
    size_t open = !lone.closed();
    for (Client* c : one) open += !c->closed();
    for (Client* c : crowd) open += !c->closed();
    EXPECT_EQ(open, ConnectionWatch::kSlowInAll);
    // The address that held the most lost its oldest first.
    EXPECT_TRUE(one[1]->closed());
    for (auto& c : clients) watch.closed(c.handle());
    clients.clear();
  }
}

TEST_F(Watch, AnAddressHoldsItsLimitOfConnectionsInAll) {
  std::vector<Client*> held;
  for (unsigned i = 0; i < kPerAddress; ++i) {
    held.push_back(&accept("2001:db8:1:2::/64"));
    watch.headArrived(held.back()->handle(), false, t0);  // at work: no slow phase's limit
  }
  EXPECT_FALSE(watch.admits("2001:db8:1:2::/64"));
  EXPECT_TRUE(watch.admits("2001:db8:1:3::/64"));
  Client& newcomer = clients.emplace_back();
  EXPECT_FALSE(watch.accepted(newcomer.handle(), newcomer.server, "2001:db8:1:2::/64", t0));
  EXPECT_TRUE(newcomer.closed());
  for (Client* c : held) EXPECT_FALSE(c->closed());
  watch.closed(newcomer.handle());
  EXPECT_FALSE(watch.admits("2001:db8:1:2::/64"));
  watch.closed(held.back()->handle());
  EXPECT_TRUE(watch.admits("2001:db8:1:2::/64"));
}

}  // namespace
