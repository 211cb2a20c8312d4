// What one name server can make a harvest spend, against scripted peers that send
// more than any real zone holds: records past the limit of one transfer, a transfer
// that trickles, a zone whose every sub-zone delegates more, a delegation with too
// many name servers. The limits are lowered through DnsLimits; the fixed values are
// those of docs/configuration.md. Each test has a loopback address of its own.
#include <dirent.h>

#include <thread>

#include "core/run_state.h"
#include "dns/task_pool.h"
#include "dns_fixture.h"
#include "peer.h"

using namespace dnstest;

namespace {

class Limits : public DnsTest {
 protected:
  Limits() : DnsTest("dns_limits") {}
};

// "h<i>.<zone>" A records, `count` of them from `first`.
std::vector<Bytes> hosts(const std::string& zone, int first, int count) {
  std::vector<Bytes> out;
  for (int i = first; i < first + count; ++i)
    out.push_back(a("h" + std::to_string(i) + "." + zone, "127.0.2." + std::to_string(i % 250)));
  return out;
}

TEST_F(Limits, TransferIsCutAtItsRecordLimit) {
  const struct {
    const char* zone;
    int64_t limit;
    size_t rows;  // A records stored
    bool cut;     // the limit line, and the connection closed by the harvest
  } cases[] = {
      // SOA, 3 hosts, SOA: exactly the limit, complete.
      {"exact.test.", 5, 3, false},
      // 20 messages of 100 hosts (2,002 records): cut at the 251st record.
      {"flood.test.", 250, 249, true},
  };
  std::atomic<bool> closedByClient{false};
  ScriptedPeer peer(
      "127.0.0.21",
      [&](int fd, const Query& q) {
        if (q.name == "exact.test.") {
          std::vector<Bytes> records = hosts(q.name, 1, 3);
          records.insert(records.begin(), soa(q.name));
          records.push_back(soa(q.name));
          sendBytes(fd, framed(message(q.id, records)));
          return;
        }
        sendBytes(fd, framed(message(q.id, {soa(q.name)})));
        for (int m = 0; m < 20; ++m)
          sendBytes(fd, framed(message(q.id, hosts(q.name, m * 100, 100))));
        sendBytes(fd, framed(message(q.id, {soa(q.name)})));
        closedByClient = waitForClose(fd, 5000);
      },
      emptyAnswer);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    clearLog();
    closedByClient = false;
    limits.transferRecords = c.limit;
    harvest(c.zone, "127.0.0.21");
    const std::string zone(c.zone);
    EXPECT_EQ(recordsOf(db, zone.substr(0, zone.size() - 1)).size(), c.rows);
    EXPECT_EQ(
        loggedExactly("[⚠️ DNS] Zone transfer of " + zone + " stopped at the limit of " +
                      std::to_string(c.limit) + " records: the rest of the zone is not stored"),
        c.cut ? 1u : 0u);
    EXPECT_EQ(loggedWithPrefix("[⚠️ DNS]"), c.cut ? 1u : 0u);
    EXPECT_EQ(closedByClient.load(), c.cut);
  }
}

// One record every 150 ms keeps inside a per-message limit of a second; the transfer
// ends when its waits reach the total limit.
TEST_F(Limits, TricklingTransferEndsAtItsTotalTimeLimit) {
  constexpr int kRecords = 40;
  ScriptedPeer peer(
      "127.0.0.22",
      [&](int fd, const Query& q) {
        sendBytes(fd, framed(message(q.id, {soa(q.name)})));
        for (int i = 0; i < kRecords; ++i) {
          if (waitForClose(fd, 150)) return;  // the harvest hung up
          sendBytes(fd, framed(message(q.id, hosts(q.name, i, 1))));
        }
        sendBytes(fd, framed(message(q.id, {soa(q.name)})));
      },
      emptyAnswer);
  limits.perMessage = std::chrono::milliseconds(1000);
  limits.transferTotal = std::chrono::milliseconds(1000);
  harvest("trickle.test", "127.0.0.22");

  EXPECT_EQ(loggedExactly(
                "[⚠️ DNS] Ενδιάμεσο σφάλμα AXFR για trickle.test.: read tcp "
                "127.0.0.22:53: transfer time limit of 1 s reached"),
            1u)
      << (logLines().empty() ? "" : logLines().back());
  const size_t rows = recordsOf(db, "trickle.test").size();
  EXPECT_GE(rows, 1u);
  EXPECT_LT(rows, static_cast<size_t>(kRecords));
}

size_t entriesOf(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 2;  // "." and ".."
}

// Every zone delegates four more ("d1." ... "d4." in front of its name), five levels
// deep: 1,364 sub-zones, each with its 47 lookups. The cycle follows 60 of them, and
// the daemon's threads and descriptors stay within its pools whatever the server does.
TEST_F(Limits, DelegationFloodKeepsThreadsAndDescriptorsBounded) {
  auto depth = [](const std::string& zone) {
    return std::count(zone.begin(), zone.end(), '.') - 2;  // "flood.test." is 0
  };
  ScriptedPeer peer(
      "127.0.0.23",
      [&](int fd, const Query& q) {
        std::vector<Bytes> records{soa(q.name)};
        if (depth(q.name) < 5)
          for (int i = 1; i <= 4; ++i) {
            const std::string sub = "d" + std::to_string(i) + "." + q.name;
            records.push_back(ns(sub, "ns-d" + std::to_string(i) + "." + q.name));
          }
        records.push_back(soa(q.name));
        sendBytes(fd, framed(message(q.id, records)));
      },
      [](const Query& q) -> std::optional<Bytes> {
        if (q.name.starts_with("ns-")) return message(q.id, {a(q.name, "127.0.0.23")});
        return emptyAnswer(q);
      });
  limits.dial = std::chrono::milliseconds(5000);
  limits.query = std::chrono::milliseconds(2000);
  limits.delegatedZones = 60;

  const size_t threadsBefore = entriesOf("/proc/self/task");
  const size_t fdsBefore = entriesOf("/proc/self/fd");
  std::atomic<bool> done{false};
  std::atomic<size_t> maxThreads{0}, maxFds{0};
  std::thread sampler([&] {
    while (!done) {
      maxThreads = std::max(maxThreads.load(), entriesOf("/proc/self/task"));
      maxFds = std::max(maxFds.load(), entriesOf("/proc/self/fd"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  harvest("flood.test", "127.0.0.23");
  done = true;
  sampler.join();

  EXPECT_EQ(spiderPending.load(), 0);
  EXPECT_EQ(zoneRows(db).size(), 1u + 60u);
  EXPECT_EQ(loggedWithPrefix("[⚠️ DNS] Delegations reached the limit of 60 zones a cycle: "),
            1u);
  EXPECT_EQ(loggedWithPrefix("[⚠️ DNS]"), 1u);
  // The pools' threads, the harvest's own task, the sampler and a few to spare.
  const size_t threadBound = threadsBefore + kDnsQueryThreads + kDnsHarvestThreads + 2 + 4;
  EXPECT_LE(maxThreads.load(), threadBound) << "threads before: " << threadsBefore;
  // A socket per pool thread and a database connection per thread that stores.
  const size_t fdBound = fdsBefore + 2 * (kDnsQueryThreads + kDnsHarvestThreads + 1) + 8;
  EXPECT_LE(maxFds.load(), fdBound) << "descriptors before: " << fdsBefore;
}

// One delegated zone with twenty name servers, one listed twice: the first sixteen
// are asked, once each. A harvest the pool cannot take gives its count back.
TEST_F(Limits, ADelegationAsksAtMostSixteenNameServers) {
  ScriptedPeer peer(
      "127.0.0.24",
      [](int fd, const Query& q) {
        if (q.name != "wide.test.") return;
        std::vector<Bytes> records{soa(q.name), ns("sub.wide.test.", "ns1.wide.test.")};
        for (int i = 1; i <= 20; ++i)
          records.push_back(ns("sub.wide.test.", "ns" + std::to_string(i) + ".wide.test."));
        records.push_back(soa(q.name));
        sendBytes(fd, framed(message(q.id, records)));
      },
      [](const Query& q) -> std::optional<Bytes> {
        if (q.name.starts_with("ns")) return message(q.id, {a(q.name, "127.0.0.24")});
        return emptyAnswer(q);
      });
  harvestPool().refuseForTesting(kNameServersPerZone, "dns/subzone");
  harvest("wide.test", "127.0.0.24");
  harvestPool().refuseForTesting(0, "");

  const auto asked = peer.udpNames();
  for (int i = 1; i <= 20; ++i) {
    const std::string host = "ns" + std::to_string(i) + ".wide.test.";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), host), i <= 16 ? 1 : 0) << host;
  }
  EXPECT_EQ(loggedExactly("[⚠️ DNS] Delegation of sub.wide.test. names more than 16 name "
                          "servers: the others are not asked"),
            1u);
  // Every harvest of the sub-zone was refused: not harvested, every count given back.
  EXPECT_EQ(zoneRows(db), std::vector<std::string>{"wide.test 127.0.0.24"});
  EXPECT_EQ(spiderPending.load(), 0);
  EXPECT_EQ(loggedExactly("[⚠️ DNS] DNS task queue full: lookups and delegations are dropped "
                          "while it stays full."),
            1u);
}

// A server that answers its transfers and its name-server queries but never its own
// lookups: 30 delegated zones of it would queue 31 x 47 lookups, each waiting out its
// limit on the query pool. After kLookupMissesPerServer misses in a row it gets no
// more, so at most those and the ones already running are sent, and every zone is
// still harvested.
TEST_F(Limits, AServerThatLeavesLookupsUnansweredIsAskedNoMoreInTheCycle) {
  ScriptedPeer peer(
      "127.0.0.41",
      [](int fd, const Query& q) {
        std::vector<Bytes> records{soa(q.name)};
        if (q.name == "mute.test.")
          for (int i = 1; i <= 30; ++i) {
            const std::string sub = "s" + std::to_string(i) + ".mute.test.";
            records.push_back(ns(sub, "ns." + sub));
          }
        records.push_back(soa(q.name));
        sendBytes(fd, framed(message(q.id, records)));
      },
      [](const Query& q) -> std::optional<Bytes> {
        if (q.name.starts_with("ns.")) return message(q.id, {a(q.name, "127.0.0.41")});
        return std::nullopt;
      });
  limits.query = std::chrono::milliseconds(250);
  harvest("mute.test", "127.0.0.41");

  EXPECT_EQ(spiderPending.load(), 0);
  EXPECT_EQ(zoneRows(db).size(), 31u);
  size_t lookups = 0;
  for (const std::string& name : peer.udpNames())
    if (!name.starts_with("ns.")) ++lookups;
  EXPECT_GE(lookups, static_cast<size_t>(kLookupMissesPerServer));
  EXPECT_LE(lookups, kLookupMissesPerServer + kDnsQueryThreads);
  EXPECT_EQ(loggedExactly("[⚠️ DNS] Name server 127.0.0.41 left 4 lookups in a row "
                          "unanswered: its further forced lookups in this cycle are not sent"),
            1u);
  EXPECT_EQ(loggedWithPrefix("[⚠️ DNS]"), 1u);

  // The next cycle asks the server again.
  resetCycle();
  clearLog();
  harvest("mute.test", "127.0.0.41");
  EXPECT_EQ(loggedWithPrefix("[⚠️ DNS] Name server 127.0.0.41 left"), 1u);
}

// A delegation whose name-server query the full query pool refuses spends nothing of
// the cycle's delegated zones: with a limit of 2, the first two sub-zones are refused,
// the next two harvested, the fifth past the limit.
TEST_F(Limits, ARefusedDelegationGivesBackItsZone) {
  ScriptedPeer peer(
      "127.0.0.42",
      [](int fd, const Query& q) {
        std::vector<Bytes> records{soa(q.name)};
        if (q.name == "given.test.")
          for (int i = 1; i <= 5; ++i) {
            const std::string sub = "s" + std::to_string(i) + ".given.test.";
            records.push_back(ns(sub, "ns." + sub));
          }
        records.push_back(soa(q.name));
        sendBytes(fd, framed(message(q.id, records)));
      },
      [](const Query& q) -> std::optional<Bytes> {
        if (q.name.starts_with("ns.")) return message(q.id, {a(q.name, "127.0.0.42")});
        return emptyAnswer(q);
      });
  limits.delegatedZones = 2;
  queryPool().refuseForTesting(2, "dns/ns");
  harvest("given.test", "127.0.0.42");
  queryPool().refuseForTesting(0, "");

  EXPECT_EQ(zoneRows(db),
            (std::vector<std::string>{"given.test 127.0.0.42", "s3.given.test 127.0.0.42",
                                      "s4.given.test 127.0.0.42"}));
  EXPECT_EQ(loggedExactly("[⚠️ DNS] Delegations reached the limit of 2 zones a cycle: "
                          "s5.given.test. and further delegated zones are not harvested"),
            1u);
  EXPECT_EQ(delegatedZones.count(""), 2);
  EXPECT_EQ(spiderPending.load(), 0);
}

}  // namespace
