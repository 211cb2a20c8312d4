// Harvests from scripted DNS peers, for what a real server does not show: letter case
// as received, names with escaped dots, broken or hostile transfers, stalls, a stop in
// the middle of a transfer, a connect that never completes. Each test has a loopback
// address of its own so that tests may run in parallel.
#include "peer.h"
#include "core/run_state.h"
#include "dns_fixture.h"

using namespace dnstest;

namespace {

// Runs harvests against a peer whose replies are written by the test, then checks rows, jobs, log
// lines and the names the peer was asked for. A TCP script writes the transfer and a UDP script
// answers the direct and name-server lookups, both on the peer's own threads, so state shared with
// the test body is atomic or locked. Harvests go through the fixture, which waits for pending work
// to reach zero before results are read. The last test uses a bare listener instead, because the
// scripted peer would accept the connection.
class Peer : public DnsTest {
 protected:
  Peer() : DnsTest("dns_peer") {}
};

TEST_F(Peer, KeepsLetterCaseOfTargetsAndLowerCasesOwners) {
  ScriptedPeer peer(
      "127.0.0.4",
      [](int fd, const Query& q) {
        if (q.name == "case.test.") {
          sendBytes(fd, framed(message(q.id, {soa("Case.Test."), ns("Case.Test.", "NS.Case.Test."),
                                              a("WWW.Case.Test.", "127.0.2.1"),
                                              cname("Alias.Case.Test.", "Web.Case.Test.")})));
          sendBytes(fd, framed(message(q.id, {a(labels({"A.b", "Case", "Test"}), "127.0.2.2"),
                                              ns("Sub.Case.Test.", "NS.Sub-Host.Case.Test."),
                                              soa("Case.Test.")})));
        } else if (q.name == "sub.case.test.") {
          sendBytes(
              fd, framed(message(q.id, {soa("Sub.Case.Test."), a("Cam.Sub.Case.Test.", "127.0.2.3"),
                                        soa("Sub.Case.Test.")})));
        }
      },
      [](const Query& q) -> std::optional<Bytes> {
        if (q.name == "NS.Sub-Host.Case.Test.") return message(q.id, {a(q.name, "127.0.0.4")});
        if (q.name == "www.case.test.") return message(q.id, {a("WWW.CASE.TEST.", "127.0.2.1")});
        return emptyAnswer(q);
      });
  auto jobs = harvest("case.test", "127.0.0.4");

  EXPECT_EQ(recordsOf(db, "case.test"), (std::vector<std::string>{
                                            "a\\.b.case.test. A 127.0.2.2",
                                            "alias.case.test. CNAME Web.Case.Test.",
                                            "www.case.test. A 127.0.2.1",
                                        }));
  EXPECT_EQ(zoneRows(db),
            (std::vector<std::string>{"case.test 127.0.0.4", "sub.case.test 127.0.0.4"}));
  EXPECT_EQ(recordsOf(db, "sub.case.test"),
            (std::vector<std::string>{"cam.sub.case.test. A 127.0.2.3"}));
  // "a\\.b.case.test" is stored, but a name with a backslash is no host to crawl.
  EXPECT_EQ(jobTexts(jobs), (std::vector<std::string>{
                                "http://alias.case.test|alias.case.test|0",
                                "http://cam.sub.case.test|cam.sub.case.test|0",
                                "http://www.case.test|www.case.test|0",
                                "http://www.case.test|www.case.test|0",
                            }));
  expectJobsMatchRows(db, jobs);

  // The name-server host was asked for as received; the zone's own NS asked nothing.
  auto asked = peer.udpNames();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "NS.Sub-Host.Case.Test."), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "NS.Case.Test."), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "cs.node1.case.test."), 1);
  EXPECT_EQ(asked.size(), 2u * 47u + 1u);  // both zones' lookups and one delegation
}

// Each case: a zone, what the peer sends, the error the harvest logs and the rows
// that stay.
struct Broken {
  // Written with the final dot, as the log shows it; the row check strips the dot.
  const char* zone;
  // Runs on the peer's TCP thread once the query has been read. The peer closes the connection
  // when it returns.
  std::function<void(int fd, const Query& q)> send;
  // The text after "zone: " in the log line, compared in full.
  std::string error;
  // Records from messages accepted before the failure; their number is also the number of jobs
  // expected.
  std::vector<std::string> rows;
};

TEST_F(Peer, BrokenTransfersEndAsErrorBatchesAndKeepEarlierRows) {
  const std::string closed = "read tcp 127.0.0.6:53: connection closed before the transfer ended";
  std::vector<Broken> cases = {
      {"closes.test.",
       [](int fd, const Query& q) {
         // One complete message without a closing SOA, then the peer closes. The record was
         // accepted with its message, so it stays.
         sendBytes(
             fd, framed(message(q.id, {soa("closes.test."), a("one.closes.test.", "127.0.2.1")})));
       },
       closed,
       {"one.closes.test. A 127.0.2.1"}},
      {"nosoa.test.",
       [](int fd, const Query& q) {
         // Both records are readable, but the SOA comes last, so nothing of the message is stored.
         sendBytes(fd,
                   framed(message(q.id, {a("one.nosoa.test.", "127.0.2.1"), soa("nosoa.test.")})));
       },
       "reply does not start with the zone's SOA",
       {}},
      {"othersoa.test.",
       [](int fd, const Query& q) {
         sendBytes(
             fd, framed(message(q.id, {soa("other.test."), a("one.othersoa.test.", "127.0.2.1")})));
       },
       "reply does not start with the zone's SOA",
       {}},
      {"empty.test.",
       [](int fd, const Query& q) { sendBytes(fd, framed(message(q.id, {}))); },
       "reply does not start with the zone's SOA",
       {}},
      {"badid.test.",
       [](int fd, const Query& q) {
         // The id is off by one; the records are otherwise well formed and still must not be
         // stored.
         sendBytes(fd, framed(message(q.id + 1,
                                      {soa("badid.test."), a("one.badid.test.", "127.0.2.1")})));
       },
       "id mismatch",
       {}},
      {"notauth.test.",
       [](int fd, const Query& q) { sendBytes(fd, framed(message(q.id, {}, 9))); },
       "bad rcode NOTAUTH",
       {}},
      {"overclaim.test.",
       [](int fd, const Query& q) {
         // The header claims 5 answers and 2 follow. The message is refused as a whole, including
         // the record that could be read.
         sendBytes(
             fd, framed(message(
                     q.id, {soa("overclaim.test."), a("one.overclaim.test.", "127.0.2.1")}, 0, 5)));
       },
       "malformed message: answer section incomplete",
       {}},
      {"garbage.test.",
       [](int fd, const Query&) {
         // The length prefix is correct, but 5 bytes cannot hold the 12-byte DNS header.
         sendBytes(fd, framed({1, 2, 3, 4, 5}));
       },
       "malformed message: header section incomplete",
       {}},
      {"cut.test.",
       [](int fd, const Query& q) {
         Bytes whole = framed(message(q.id, {soa("cut.test."), a("one.cut.test.", "127.0.2.1")}));
         // The prefix promises the whole message, but 2 prefix bytes and 18 message bytes are
         // sent. The read ends on the close, not on a parse error.
         sendBytes(fd, Bytes(whole.begin(), whole.begin() + 20));
       },
       closed,
       {}},
      {"later.test.",
       [](int fd, const Query& q) {
         sendBytes(fd,
                   framed(message(q.id, {soa("later.test."), a("one.later.test.", "127.0.2.1")})));
         sendBytes(fd, framed(message(q.id, {a("two.later.test.", "127.0.2.2")})));
         // Claims 2 answers and holds 1. The two messages before it are already stored, so one and
         // two stay while three is lost.
         sendBytes(fd, framed(message(q.id, {a("three.later.test.", "127.0.2.3")}, 0, 2)));
       },
       "malformed message: answer section incomplete",
       {"one.later.test. A 127.0.2.1", "two.later.test. A 127.0.2.2"}},
      {"stall.test.",
       [](int fd, const Query& q) {
         sendBytes(fd,
                   framed(message(q.id, {soa("stall.test."), a("one.stall.test.", "127.0.2.1")})));
         // Keeps the connection open without sending, for longer than any of the fixture's limits,
         // so that the harvest's read times out before the peer closes.
         waitForClose(fd, 5000);
       },
       "read tcp 127.0.0.6:53: i/o timeout",
       {"one.stall.test. A 127.0.2.1"}},
      {"silent.test.",
       [](int fd, const Query&) { waitForClose(fd, 5000); },
       "read tcp 127.0.0.6:53: i/o timeout",
       {}},
  };
  // Written by the test body and read on the peer's TCP thread. It and the cases are declared
  // before the peer, so they outlive its threads.
  std::atomic<const Broken*> current{nullptr};
  // One peer serves all the cases. Its UDP side answers with no records, so rows and jobs can come
  // from the transfers alone.
  ScriptedPeer peer(
      "127.0.0.6", [&](int fd, const Query& q) { current.load()->send(fd, q); }, emptyAnswer);

  for (const Broken& c : cases) {
    SCOPED_TRACE(c.zone);
    // Must be set before the harvest connects, or the script would run the previous case, or a
    // null pointer the first time.
    current = &c;
    // Each case counts its own lines, and the failure text shows the last one.
    clearLog();
    auto jobs = harvest(c.zone, "127.0.0.6");
    EXPECT_EQ(
        loggedExactly(std::string("[⚠️ DNS] Ενδιάμεσο σφάλμα AXFR για ") +
                      c.zone + ": " + c.error),
        1u)
        << (logLines().empty() ? "" : logLines().back());
    // Zone names are stored without the final dot: "cut.test." is looked up as "cut.test".
    std::string zone(c.zone);
    EXPECT_EQ(recordsOf(db, zone.substr(0, zone.size() - 1)), c.rows);
    EXPECT_EQ(jobs.size(), c.rows.size());
  }
}

TEST_F(Peer, DelegationFollowsOnlyAnAddressAsFirstAnswer) {
  ScriptedPeer peer(
      "127.0.0.7",
      [](int fd, const Query& q) {
        if (q.name == "deleg.test.")
          sendBytes(fd, framed(message(q.id, {soa("deleg.test."),
                                              ns("alias.deleg.test.", "ns.alias-host.test."),
                                              ns("three.deleg.test.", "ns1.three-host.test."),
                                              ns("three.deleg.test.", "ns2.three-host.test."),
                                              ns("three.deleg.test.", "ns3.three-host.test."),
                                              soa("deleg.test.")})));
        else if (q.name == "three.deleg.test.")
          sendBytes(fd,
                    framed(message(q.id, {a("x.three.deleg.test.", "127.0.2.9")}, 5)));  // REFUSED
      },
      [](const Query& q) -> std::optional<Bytes> {
        // The address is present but second, behind a CNAME, so alias.deleg.test must get neither
        // a zone row nor a transfer.
        if (q.name == "ns.alias-host.test.")
          return message(q.id, {cname(q.name, "real.test."), a("real.test.", "127.0.0.7")});
        // All three name servers resolve to this peer, so each could start a transfer of the same
        // sub-zone.
        if (q.name.find("three-host") != std::string::npos)
          return message(q.id, {a(q.name, "127.0.0.7")});
        // A forced lookup led through an alias stores the alias's target.
        if (q.name == "router.deleg.test.")
          return message(q.id,
                         {cname(q.name, "box.deleg.test."), a("box.deleg.test.", "127.0.2.8")});
        // A reply with a wrong id is not taken.
        if (q.name == "www.deleg.test.") return message(q.id + 1, {a(q.name, "127.0.2.7")});
        return emptyAnswer(q);
      });
  auto jobs = harvest("deleg.test.", "127.0.0.7");

  auto asked = peer.udpNames();
  for (const char* host : {"ns.alias-host.test.", "ns1.three-host.test.", "ns2.three-host.test.",
                           "ns3.three-host.test."})
    EXPECT_EQ(std::count(asked.begin(), asked.end(), host), 1) << host;
  // Three name servers for one sub-zone: one transfer, refused, not retried.
  EXPECT_EQ(peer.tcpNames(), (std::vector<std::string>{"deleg.test.", "three.deleg.test."}));
  EXPECT_EQ(
      loggedExactly(
          "[⚠️ DNS] Ενδιάμεσο σφάλμα AXFR για three.deleg.test.: bad rcode "
          "REFUSED"),
      1u);
  // The refused sub-zone keeps its row; alias.deleg.test is absent because its name server's first
  // answer was a CNAME.
  EXPECT_EQ(zoneRows(db),
            (std::vector<std::string>{"deleg.test 127.0.0.7", "three.deleg.test 127.0.0.7"}));
  // The row is named after the owner of the address, box, not the router label asked for. www is
  // missing because its reply had the wrong id.
  EXPECT_EQ(recordsOf(db, "deleg.test"), (std::vector<std::string>{"box.deleg.test. A 127.0.2.8"}));
  // Also shows that the record sent along with the REFUSED reply gave no job.
  EXPECT_EQ(jobTexts(jobs), (std::vector<std::string>{"http://box.deleg.test|box.deleg.test|0"}));
}

TEST_F(Peer, StopDuringTransferAbandonsItAndGivesEveryCountBack) {
  // Set on the peer's thread and read by the test body.
  std::atomic<bool> closedByClient{false};
  ScriptedPeer peer(
      "127.0.0.8",
      [&](int fd, const Query& q) {
        // Three records and no closing SOA, so the harvest stays in the transfer, waiting for
        // more.
        sendBytes(fd, framed(message(q.id, {soa("stop.test."), a("h1.stop.test.", "127.0.2.1"),
                                            a("h2.stop.test.", "127.0.2.2"),
                                            a("h3.stop.test.", "127.0.2.3")})));
        while (stopRequested.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Sent after the stop, with a proper ending: h4 would be stored if the harvest went on
        // reading.
        sendBytes(fd, framed(message(q.id, {a("h4.stop.test.", "127.0.2.4"), soa("stop.test.")})));
        closedByClient = waitForClose(fd, 5000);
      },
      emptyAnswer);
  // Long enough that the stop, not a read timeout, ends the wait for the second message.
  limits.perMessage = std::chrono::seconds(5);
  // harvest() would not do here: it drains until idle, and the transfer stays open until the stop
  // set below.
  startHarvest("stop.test", "127.0.0.8");
  std::vector<SpiderJob> jobs;
  while (jobs.size() < 3) {
    // Three jobs taken show that the first message was processed before the stop. Each one gives
    // its count back, as a crawl worker would.
    jobs.push_back(spiderQueue.take());
    spiderPending.fetch_sub(1);
  }
  stopRequested = 1;
  drainUntilIdle();
  EXPECT_EQ(recordsOf(db, "stop.test"),
            (std::vector<std::string>{"h1.stop.test. A 127.0.2.1", "h2.stop.test. A 127.0.2.2",
                                      "h3.stop.test. A 127.0.2.3"}));
  EXPECT_EQ(spiderPending.load(), 0);
  // The harvest closed the connection rather than leave it waiting.
  for (int i = 0; i < 400 && !closedByClient; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The peer sees the close on its own thread, possibly after the harvest has ended, so the loop
  // above allows up to 400 × 5 ms = 2 s.
  EXPECT_TRUE(closedByClient);
  // A stop is no transfer error and must not be logged as one.
  EXPECT_EQ(loggedWithPrefix("[⚠️ DNS]"), 0u);
}

}  // namespace

namespace {

TEST_F(Peer, ServerThatNeverCompletesTheConnectionHitsTheDialLimit) {
  // A listener that accepts nothing, its accept queue filled: the next connect hangs.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.9", &addr.sin_addr);
  // Fatal on failure: without the listener the dial would be refused at once rather than hang.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 keeps the accept queue as short as possible, so a couple of connections fill
  // it.
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so that connect returns at once even for a filler whose handshake does not
    // complete.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // Gives the fillers time to occupy the queue before the harvest dials.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  limits.dial = std::chrono::milliseconds(300);
  harvest("dial.test", "127.0.0.9");
  // Same wording as for a refused connection, with the time limit as the reason.
  EXPECT_EQ(loggedExactly("[⚠️ DNS] Zone Transfer (AXFR) Failed for dial.test.: dial tcp "
                          "127.0.0.9:53: i/o timeout"),
            1u)
      << (logLines().empty() ? "" : logLines().back());
  EXPECT_EQ(zoneRows(db), std::vector<std::string>{"dial.test 127.0.0.9"});
  // Kept open until the harvest is over, so that the queue stays full while it dials.
  for (int fd : fillers) close(fd);
  close(listener);
}

// A name server is outside input: an owner name may hold any byte. Every record is
// stored as received, but only a valid host name becomes a crawl job, whether it came
// from the transfer (A or CNAME) or from a forced lookup, and the first other name of
// the cycle is logged.
TEST_F(Peer, NamesThatAreNoHostNamesAreStoredButNotCrawled) {
  const std::string label63(63, 'a');  // a longer label cannot be sent on the wire
  std::string longName;                // 253 bytes without its trailing dot
  while (longName.size() < 253 - std::string("odd.ovra").size() - 64) longName += label63 + ".";
  longName += std::string(253 - longName.size() - std::string("odd.ovra").size() - 1, 'c');
  longName += ".odd.ovra";
  ScriptedPeer peer(
      "127.0.0.31",
      [&](int fd, const Query& q) {
        if (q.name != "odd.ovra.") return;
        sendBytes(
            fd, framed(message(
                    q.id,
                    {soa("odd.ovra."),
                     a(labels({"127", "0", "0", "1:19999/internal?", "odd", "ovra"}), "127.0.2.1"),
                     a(labels({"127", "0", "0", "1:8080/api/daemon/stop?", "odd", "ovra"}),
                       "127.0.2.1"),
                     cname("_sip.odd.ovra.", "www.odd.ovra."), a("10.0.0.1.", "127.0.2.3"),
                     a("www.odd.ovra.", "127.0.2.4"), a(label63 + ".odd.ovra.", "127.0.2.5"),
                     a(longName + ".", "127.0.2.6"), cname("Alias-1.odd.ovra.", "www.odd.ovra."),
                     soa("odd.ovra.")})));
      },
      [](const Query& q) -> std::optional<Bytes> {
        // A forced lookup answered for another owner, as an alias chain would be.
        if (q.name == "router.odd.ovra.")
          return message(q.id, {a(labels({"x", "ovra/x?", "odd", "ovra"}), "127.0.2.7")});
        return emptyAnswer(q);
      });
  auto jobs = harvest("odd.ovra", "127.0.0.31");

  auto rows = recordsOf(db, "odd.ovra");
  EXPECT_EQ(rows.size(), 9u);  // every A and CNAME record, valid name or not
  for (const char* stored : {"127.0.0.1:19999/internal?.odd.ovra. A 127.0.2.1",
                             "127.0.0.1:8080/api/daemon/stop?.odd.ovra. A 127.0.2.1",
                             "_sip.odd.ovra. CNAME www.odd.ovra.", "10.0.0.1. A 127.0.2.3",
                             "x.ovra/x?.odd.ovra. A 127.0.2.7"})
    EXPECT_NE(std::find(rows.begin(), rows.end(), stored), rows.end()) << stored;
  std::vector<std::string> crawled = {
      "http://" + label63 + ".odd.ovra|" + label63 + ".odd.ovra|0",
      "http://alias-1.odd.ovra|alias-1.odd.ovra|0",
      "http://" + longName + "|" + longName + "|0",
      "http://www.odd.ovra|www.odd.ovra|0",
  };
  std::sort(crawled.begin(), crawled.end());
  EXPECT_EQ(jobTexts(jobs), crawled);
  EXPECT_EQ(loggedWithPrefix("[⚠️ DNS] Not a valid host name, stored but not crawled: '"), 1u);

  // The next cycle logs again.
  resetCycle();
  harvest("odd.ovra", "127.0.0.31");
  EXPECT_EQ(loggedWithPrefix("[⚠️ DNS] Not a valid host name, stored but not crawled: '"), 2u);
}

}  // namespace
