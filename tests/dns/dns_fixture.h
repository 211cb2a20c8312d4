// Shared by the DNS tests: a fresh database, short time limits, running a harvest the
// way the scan cycle does and draining the crawl queue the way a worker does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/log.h"
#include "core/run_state.h"
#include "core/tasks.h"
#include "core/text.h"
#include "dns/dns.h"
#include "dns/wire.h"
#include "support/support.h"

namespace dnstest {

using namespace testing_support;

// Number of log lines whose message (after the "[hh:mm:ss] " stamp) is exactly `text`.
inline size_t loggedExactly(const std::string& text) {
  size_t n = 0;
  for (const auto& line : logLines())
    if (line.size() > 11 && line.compare(11, std::string::npos, text) == 0) ++n;
  return n;
}

inline size_t loggedWithPrefix(const std::string& prefix) {
  size_t n = 0;
  for (const auto& line : logLines())
    if (line.size() > 11 && line.compare(11, prefix.size(), prefix) == 0) ++n;
  return n;
}

// Takes crawl jobs off the queue as a crawl worker would (one pending count each)
// until no unit of work is left; fails the test when that takes longer than `limit`.
inline std::vector<SpiderJob> drainUntilIdle(
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::vector<SpiderJob> jobs;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (spiderQueue.size() > 0) {
      jobs.push_back(spiderQueue.take());
      spiderPending.fetch_sub(1);
    }
    if (spiderPending.load() == 0 && spiderQueue.size() == 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "work still pending after the limit: spiderPending=" << spiderPending.load();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return jobs;
}

// "URL|BaseHost|depth" of each job, sorted.
inline std::vector<std::string> jobTexts(const std::vector<SpiderJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs)
    out.push_back(j.CurrentURL + "|" + j.BaseHost + "|" + std::to_string(j.Depth));
  std::sort(out.begin(), out.end());
  return out;
}

// "hostname type value" of the zone's records, sorted.
inline std::vector<std::string> recordsOf(const DBConfig& db, const std::string& zone) {
  std::vector<std::string> out;
  for (const Row& r : queryRows(db,
                                "SELECT r.hostname || ' ' || r.record_type || ' ' || r.value "
                                "FROM dns_records r JOIN zones z ON z.id = r.zone_id "
                                "WHERE z.zone_name = '" +
                                    zone + "' ORDER BY 1"))
    out.push_back(r[0].value_or("NULL"));
  return out;
}

// "zone_name server" of every zone row, sorted.
inline std::vector<std::string> zoneRows(const DBConfig& db) {
  std::vector<std::string> out;
  for (const Row& r :
       queryRows(db, "SELECT zone_name || ' ' || dns_server_ip FROM zones ORDER BY 1"))
    out.push_back(r[0].value_or("NULL"));
  return out;
}

// Every job must carry the id of the row stored for its host.
inline void expectJobsMatchRows(const DBConfig& db, const std::vector<SpiderJob>& jobs) {
  for (const auto& j : jobs) {
    std::string host =
        queryValue(db, "SELECT hostname FROM dns_records WHERE id = " + std::to_string(j.RecordID));
    EXPECT_EQ(host, j.BaseHost + ".") << j.CurrentURL;
  }
}

class DnsTest : public ::testing::Test {
 protected:
  explicit DnsTest(std::string dbName) : dbName_(std::move(dbName)) {}
  void SetUp() override {
    setLogFilePathForTesting(dir.path() + "/daemon.log");
    resetRunState();
    clearLog();
    // A database per test, since ctest runs tests side by side.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    db = useFreshDatabase(dbName_ + "_" + lowerAscii(test.substr(0, 40)));
  }
  void TearDown() override { drainUntilIdle(); }

  // Starts a harvest as the scan cycle does (count raised first, own task).
  void startHarvest(const std::string& zone, const std::string& server) {
    spiderPending.fetch_add(1);
    startTask("dns/zone",
              [zone, server, limits = limits] { fetchAndStoreDNS(zone, server, limits); });
  }
  std::vector<SpiderJob> harvest(const std::string& zone, const std::string& server) {
    startHarvest(zone, server);
    return drainUntilIdle();
  }

  TempDir dir;
  DBConfig db;
  DnsLimits limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(500),
                   std::chrono::milliseconds(300)};

 private:
  std::string dbName_;
};

}  // namespace dnstest
