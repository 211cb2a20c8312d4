// Zone harvests against NSD, which tools/test-services starts on 127.0.0.2 and
// 127.0.0.3 with the zones under tests/dns/zones.
#include "core/config.h"
#include "core/run_state.h"
#include "core/tasks.h"
#include "dns/task_pool.h"
#include "dns_fixture.h"
#include "scan/scan.h"

using namespace dnstest;

namespace {

// Runs whole zone harvests and checks what they leave behind: rows in zones and dns_records, crawl
// jobs and log lines. The fixture raises spiderPending, starts the harvest as a task and drains
// the queue until the count is back at zero, so the checks see finished work. Server choice,
// spelling, stop flag, refused transfers and failed task starts vary from test to test. The name
// helpers are tested at the end without a database or a server.
const char* kParent = "127.0.0.2";

// FAIL() returns from this function alone, which must therefore be void. Called from SetUp, its
// fatal failure makes gtest skip the test body.
void requireNsd() {
  auto reply = dnswire::queryA("ns1.mesh.test.", kParent);
  if (!reply || reply->answers.empty())
    FAIL() << "NSD does not answer on 127.0.0.2:53 (" << reply.error()
           << "): start the test services with tools/test-services start STATE";
}

class Harvest : public DnsTest {
 protected:
  // The fixture appends the test's name in lower case, cut to 40 characters, so names alike up to
  // there would share a database.
  Harvest() : DnsTest("dns_harvest") {}
  // The base comes first because it resets the run state and creates the database; TearDown still
  // drains when the NSD check fails.
  void SetUp() override {
    DnsTest::SetUp();
    requireNsd();
  }
};

// The zone is given in mixed case without a final dot; its row must come out as "mesh.test".
TEST_F(Harvest, StoresZoneRecordsDelegationsAndQueuesDepthZeroJobs) {
  auto jobs = harvest("Mesh.Test", kParent);

  // The sub-zone's server is the address of ns-sub.mesh.test in the records below, not the server
  // the harvest began with.
  EXPECT_EQ(zoneRows(db),
            (std::vector<std::string>{"mesh.test 127.0.0.2", "sub.mesh.test 127.0.0.3"}));
  // Host names keep their final dot here, while zone names are stored without it. www and router
  // are stored twice, by transfer and by lookup, yet have one row each.
  EXPECT_EQ(recordsOf(db, "mesh.test"), (std::vector<std::string>{
                                            "alias.mesh.test. CNAME www.mesh.test.",
                                            "multi.mesh.test. A 127.0.1.2",
                                            "multi.mesh.test. A 127.0.1.3",
                                            "ns-sub.mesh.test. A 127.0.0.3",
                                            "ns1.mesh.test. A 127.0.0.2",
                                            "router.mesh.test. A 127.0.1.4",
                                            "www.mesh.test. A 127.0.1.1",
                                        }));
  EXPECT_EQ(recordsOf(db, "sub.mesh.test"),
            (std::vector<std::string>{"cam.sub.mesh.test. A 127.0.1.10"}));

  // Transfer rows (the two addresses of multi give two jobs), plus www and router
  // again from the forced lookups, plus the sub-zone's host.
  EXPECT_EQ(jobTexts(jobs), (std::vector<std::string>{
                                "http://alias.mesh.test|alias.mesh.test|0",
                                "http://cam.sub.mesh.test|cam.sub.mesh.test|0",
                                "http://multi.mesh.test|multi.mesh.test|0",
                                "http://multi.mesh.test|multi.mesh.test|0",
                                "http://ns-sub.mesh.test|ns-sub.mesh.test|0",
                                "http://ns1.mesh.test|ns1.mesh.test|0",
                                "http://router.mesh.test|router.mesh.test|0",
                                "http://router.mesh.test|router.mesh.test|0",
                                "http://www.mesh.test|www.mesh.test|0",
                                "http://www.mesh.test|www.mesh.test|0",
                            }));
  // The second job for www or router must also carry a valid row id, although its store met an
  // existing row.
  expectJobsMatchRows(db, jobs);
  // Both counts are unsigned, so a zero sum means that neither kind of line was logged.
  EXPECT_EQ(loggedWithPrefix("[⚠️ DNS]") + loggedWithPrefix("[❌ DB ERROR]"), 0u);
}

// With the transfer refused, what is stored can come from the direct lookups alone.
TEST_F(Harvest, RefusedTransferKeepsZoneRowAndForcedLookups) {
  auto jobs = harvest("closed.test.", kParent);

  EXPECT_EQ(loggedExactly(
                "[⚠️ DNS] Ενδιάμεσο σφάλμα AXFR για closed.test.: bad rcode "
                "REFUSED"),
            1u);
  EXPECT_EQ(zoneRows(db), (std::vector<std::string>{"closed.test 127.0.0.2"}));
  // The zone's own name and the forced labels (the two-label one included); "hidden"
  // is in no list and stays unknown.
  EXPECT_EQ(recordsOf(db, "closed.test"), (std::vector<std::string>{
                                              "closed.test. A 127.0.1.20",
                                              "cs.node1.closed.test. A 127.0.1.22",
                                              "www.closed.test. A 127.0.1.21",
                                          }));
  // One job per host: no transfer row doubles the www job, unlike in mesh.test.
  EXPECT_EQ(jobTexts(jobs), (std::vector<std::string>{
                                "http://closed.test|closed.test|0",
                                "http://cs.node1.closed.test|cs.node1.closed.test|0",
                                "http://www.closed.test|www.closed.test|0",
                            }));
  expectJobsMatchRows(db, jobs);
}

// Four harvests of one zone run as tasks side by side, so which server gets there first is open.
// The test reads the winner from the row instead of assuming it.
TEST_F(Harvest, EachZoneOncePerCycleWhateverItsSpelling) {
  for (const char* zone : {"mesh.test", "MESH.TEST.", "Mesh.test."})
    startHarvest(zone, "127.0.0.3");
  startHarvest("mesh.test.", kParent);
  auto jobs = drainUntilIdle();
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones WHERE zone_name = 'mesh.test'"), "1");
  // Ten is what a single harvest gives: 8 stored rows (7 in mesh.test, 1 in sub.mesh.test) plus
  // the repeated www and router.
  EXPECT_EQ(jobs.size(), 10u);
  std::string id = queryValue(db, "SELECT id FROM zones WHERE zone_name = 'mesh.test'");
  std::string server =
      queryValue(db, "SELECT dns_server_ip FROM zones WHERE zone_name = 'mesh.test'");

  // A later cycle keeps the row's id and its first server.
  visitedZones.clear();
  // Takes the server that is not in the row, so that an overwritten address would show in the
  // check below.
  harvest("mesh.test", server == kParent ? "127.0.0.3" : kParent);
  EXPECT_EQ(queryValue(db, "SELECT id FROM zones WHERE zone_name = 'mesh.test'"), id);
  EXPECT_EQ(queryValue(db, "SELECT dns_server_ip FROM zones WHERE zone_name = 'mesh.test'"),
            server);
  // Still the 7 + 1 rows of one harvest: the second cycle met the existing rows and added none.
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM dns_records"), "8");
}

TEST_F(Harvest, ForcedScanHarvestsEveryConfiguredZoneOnce) {
  {
    // The inner block ends the life of this write handle before triggerScan runs.
    auto live = cfg.write();
    live->ZoneNames = std::vector<std::string>{"mesh.test", "Closed.Test."};
    live->StartServers = std::vector<std::string>{kParent, "127.0.0.3"};
  }
  // Replaces the cycle's harvest step so that the fixture's short limits apply. The lambda reads
  // them through this, so its tasks must end before the test object goes; the drain sees to that.
  setCycleTasks({[this](const std::string& zone, const std::string& server) {
                   fetchAndStoreDNS(zone, server, limits);
                 },
                 nullptr});
  // The drain below stops at once if it finds no pending work, so the test relies on the count
  // being raised by the time this returns.
  triggerScan();
  auto jobs = drainUntilIdle();
  EXPECT_EQ(zoneRows(db).size(), 3u);  // mesh.test, its sub-zone, closed.test
  // 10 jobs from mesh.test with its sub-zone and 3 from closed.test; two servers for two zones do
  // not double them.
  EXPECT_EQ(jobs.size(), 13u);
  EXPECT_EQ(loggedWithPrefix(
                "[⚠️ DNS] Ενδιάμεσο σφάλμα AXFR για closed.test.: bad rcode "
                "REFUSED"),
            1u);
  expectJobsMatchRows(db, jobs);
}

TEST_F(Harvest, EarlyWaysOutGiveTheCountBack) {
  // Set before the harvest starts. The count is already raised by then, so a way out that kept it
  // would hold the drain until its limit and fail the test.
  stopRequested = 1;
  EXPECT_TRUE(harvest("mesh.test", kParent).empty());
  EXPECT_EQ(zoneRows(db), std::vector<std::string>{});
  stopRequested = 0;

  // A zone name the database refuses (not UTF-8): logged, nothing started.
  EXPECT_TRUE(harvest("bad\xff.test", kParent).empty());
  // Matched by prefix because the database's own reason follows. The name is logged in its
  // absolute form, with the final dot added.
  EXPECT_EQ(loggedWithPrefix("[❌ DB ERROR] Αποτυχία αποθήκευσης Ζώνης 'bad\xff.test.': "), 1u);
  EXPECT_EQ(zoneRows(db), std::vector<std::string>{});
}

// No room for the direct lookups on the DNS pool: each count is given back, the first
// refusal of the cycle is logged, and the harvest goes on with its transfer and its
// delegation.
TEST_F(Harvest, LookupsThePoolRefusesAreLoggedOnceAndTheHarvestGoesOn) {
  queryPool().refuseForTesting(47, "dns/lookup");
  auto jobs = harvest("mesh.test", kParent);
  queryPool().refuseForTesting(0, "");
  EXPECT_EQ(loggedExactly("[⚠️ DNS] DNS task queue full: lookups and delegations are dropped "
                          "while it stays full."),
            1u);
  EXPECT_EQ(dnsTasksDropped.load(), 47);
  EXPECT_EQ(zoneRows(db),
            (std::vector<std::string>{"mesh.test 127.0.0.2", "sub.mesh.test 127.0.0.3"}));
  // The transfers' rows only: www and router come once, without their forced lookups.
  EXPECT_EQ(jobTexts(jobs), (std::vector<std::string>{
                                "http://alias.mesh.test|alias.mesh.test|0",
                                "http://cam.sub.mesh.test|cam.sub.mesh.test|0",
                                "http://multi.mesh.test|multi.mesh.test|0",
                                "http://multi.mesh.test|multi.mesh.test|0",
                                "http://ns-sub.mesh.test|ns-sub.mesh.test|0",
                                "http://ns1.mesh.test|ns1.mesh.test|0",
                                "http://router.mesh.test|router.mesh.test|0",
                                "http://www.mesh.test|www.mesh.test|0",
                            }));
  EXPECT_EQ(spiderPending.load(), 0);
}

TEST_F(Harvest, TransferThatCannotStartIsLoggedWithTheServerAddress) {
  // Nothing listens on 127.0.0.10 or on ::1 port 53.
  harvest("mesh.test", "127.0.0.10");
  EXPECT_EQ(loggedExactly("[⚠️ DNS] Zone Transfer (AXFR) Failed for mesh.test.: dial tcp "
                          "127.0.0.10:53: Connection refused"),
            1u);
  // IPv6 may be off on the machine: the reason varies, the address form does not.
  harvest("sub.mesh.test", "::1");
  EXPECT_EQ(
      loggedWithPrefix("[⚠️ DNS] Zone Transfer (AXFR) Failed for sub.mesh.test.: dial tcp "
                       "[::1]:53: "),
      1u);
  // The row keeps the bare address; brackets and port belong to the dialled form in the log. Both
  // rows stay although no transfer started.
  EXPECT_EQ(zoneRows(db), (std::vector<std::string>{"mesh.test 127.0.0.10", "sub.mesh.test ::1"}));
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM dns_records"), "0");
}

TEST_F(Harvest, RecordsTheDatabaseRefusesAreLoggedAndSkipped) {
  // Dropped after SetUp has built the database, so zones can still be stored and only the record
  // inserts fail.
  queryRows(db, "DROP TABLE dns_records CASCADE");  // and the view over it
  auto jobs = harvest("mesh.test", kParent);
  // A job carries the id of its stored row, so a record that was not stored gives no job.
  EXPECT_TRUE(jobs.empty());
  // Starts with the quote that closes the host name in the log line.
  const std::string missing = "': ERROR: relation \"dns_records\" does not exist (SQLSTATE 42P01)";
  // At least one line per host, since multi has two addresses and logs twice.
  for (const char* host : {"www", "multi", "router", "ns1", "ns-sub"})
    EXPECT_GE(loggedWithPrefix(std::string("[❌ DB ERROR] Αποτυχία αποθήκευσης DNS ρεκόρ '") + host +
                               ".mesh.test." + missing),
              1u)
        << host;
  // www, router, ns1 and ns-sub once, multi twice, and cam.sub from the sub-zone: 4 + 2 + 1 = 7.
  EXPECT_EQ(loggedWithPrefix("[❌ DB ERROR] Αποτυχία αποθήκευσης DNS ρεκόρ '"), 7u);  // cam.sub too
  // The alias fails silently; the forced lookups log under their own words.
  EXPECT_EQ(loggedWithPrefix("[❌ DB ERROR] Αποτυχία αποθήκευσης DNS ρεκόρ 'alias"), 0u);
  EXPECT_EQ(
      loggedWithPrefix("[❌ DB ERROR] Αποτυχία αποθήκευσης Force Lookup 'www.mesh.test." + missing),
      1u);
  EXPECT_EQ(loggedWithPrefix("[❌ DB ERROR] Αποτυχία αποθήκευσης Force Lookup 'router.mesh.test." +
                             missing),
            1u);
  // www and router account for both lines; labels that resolve to nothing attempt no store.
  EXPECT_EQ(loggedWithPrefix("[❌ DB ERROR] Αποτυχία αποθήκευσης Force Lookup '"), 2u);
}

TEST_F(Harvest, EmptyZoneNameIsTheRoot) {
  harvest("", kParent);
  // The stored name is empty, so the joined text begins with the separating space, while the log
  // writes the root as ".".
  EXPECT_EQ(zoneRows(db), std::vector<std::string>{" 127.0.0.2"});
  EXPECT_EQ(loggedExactly(
                "[⚠️ DNS] Ενδιάμεσο σφάλμα AXFR για .: bad rcode NOTAUTH"),
            1u);
}

TEST(DnsNames, AbsoluteFormAndServerAddress) {
  // The literals double each backslash. A final dot ends the name when an even number of
  // backslashes stands before it: one or three escape it, none or two do not.
  struct Case {
    const char* name;
    bool absolute;
    const char* absoluteForm;
  } cases[] = {
      {"example.", true, "example."},
      {"example", false, "example."},
      {"", false, "."},
      {".", true, "."},
      {"a\\.", false, "a\\.."},    // the dot is escaped: part of the label
      {"a\\\\.", true, "a\\\\."},  // an escaped backslash, then the final dot
      {"a\\\\\\.", false, "a\\\\\\.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dnswire::isAbsolute(c.name), c.absolute) << c.name;
    // Names that are already absolute must come back unchanged, without a second dot.
    EXPECT_EQ(dnswire::absoluteName(c.name), c.absoluteForm) << c.name;
  }
  EXPECT_EQ(dnswire::serverAddress("10.0.0.1"), "10.0.0.1:53");
  EXPECT_EQ(dnswire::serverAddress("ns.example"), "ns.example:53");
  // An IPv6 address needs brackets to keep its own colons apart from the one before the port.
  EXPECT_EQ(dnswire::serverAddress("fe80::1"), "[fe80::1]:53");
}

}  // namespace
