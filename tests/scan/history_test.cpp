// The cycle history: the row the watchdog writes when it ends a cycle, and what
// happens when the database is down at that moment.
#include <gtest/gtest.h>

#include <prometheus/metric_family.h>

#include "core/metrics.h"
#include "core/run_state.h"
#include "scan/scan.h"
#include "support/support.h"

using namespace testing_support;

namespace {

// The value of one counter or gauge of the metrics registry; 0 when absent.
double metricValue(const std::string& family,
                   const std::map<std::string, std::string>& labels = {}) {
  for (const prometheus::MetricFamily& f : metrics::registry().Collect()) {
    if (f.name != family) continue;
    for (const prometheus::ClientMetric& m : f.metric) {
      std::map<std::string, std::string> have;
      for (const auto& l : m.label) have[l.name] = l.value;
      if (have == labels)
        return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  return 0;
}

bool scanning() {
  return stateMutex.snapshot().isScanning;
}

class CycleHistory : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    queryRows(db, "TRUNCATE scan_cycles");
    setCycleTasks({});
    *cfg.write() = AppConfig{};
  }
  void TearDown() override {
    if (suiteDatabase) dbGlobal = std::move(suiteDatabase);
    DatabaseSuite::TearDown();
  }

  // Runs a cycle to its end through the watchdog, as the daemon does.
  static void runCycle(bool stop) {
    triggerScan();
    Watchdog w;
    if (stop) stopScan();
    for (int i = 0; i < 3 && scanning(); ++i) w.check();
    ASSERT_FALSE(scanning());
  }

  std::unique_ptr<Pool> suiteDatabase;
};

TEST_F(CycleHistory, CompleteCycleIsWrittenWithItsFigures) {
  triggerScan();
  sitesActive = 7;
  sitesOffline = 3;
  sitesSkipped = 2;
  mediaFound = 5;
  linksDropped = 4;
  globalStats.Update("Gaming");
  globalStats.Update("Gaming");
  globalStats.Update("C&C <tools>");
  visitedZones.insertIfAbsent("ovra.");
  visitedZones.insertIfAbsent("athens.ovra.");
  hostVisitCount.tryTake("www.ovra", 10);
  hostVisitCount.tryTake("www.ovra", 10);
  hostVisitCount.tryTake("files.ovra", 10);
  hostVisitCount.tryTake("nobudget.ovra", 0);  // took nothing: not a crawled host
  metrics::countProviderCall(0, metrics::ProviderOutcome::HttpError);
  metrics::countProviderCall(0, metrics::ProviderOutcome::NotSent);
  metrics::countProviderCall(1, metrics::ProviderOutcome::Answered);
  const double completeBefore = metricValue("zevodavu_cycles_total", {{"outcome", "complete"}});

  Watchdog w;
  for (int i = 0; i < 3; ++i) w.check();
  ASSERT_FALSE(scanning());

  auto rows =
      queryRows(db,
                "SELECT outcome, active, dead, skipped, media, links_dropped, classified, "
                "provider_failures, zones, hosts, categories::text, ended >= started, "
                "duration_seconds >= 0, ended > now() - interval '1 minute' FROM scan_cycles");
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> got;
  for (const auto& v : rows[0]) got.push_back(v.value_or("NULL"));
  EXPECT_EQ(got, (std::vector<std::string>{"complete", "7", "3", "2", "5", "4", "3", "2", "2", "2",
                                           R"({"Gaming": 2, "C&C <tools>": 1})", "t", "t", "t"}));
  EXPECT_FALSE(logContains("[❌ DB ERROR]"));
  // After the score update: the history line is not between the two completion lines.
  auto lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.back().find("[🔄 SYSTEM] Updating PageRank scores..."), std::string::npos);
  EXPECT_EQ(metricValue("zevodavu_cycles_total", {{"outcome", "complete"}}), completeBefore + 1);
  EXPECT_EQ(metricValue("zevodavu_last_complete_cycle_end_timestamp_seconds"),
            metricValue("zevodavu_last_cycle_end_timestamp_seconds"));
}

TEST_F(CycleHistory, DatabaseDownLogsOneLineAndLosesNothingElse) {
  // A server that is not there: nothing listens on port 1 of the loopback.
  suiteDatabase = std::move(dbGlobal);
  auto opened = Pool::open("host=127.0.0.1 port=1 user=postgres dbname=none connect_timeout=5");
  ASSERT_TRUE(opened.ok()) << opened.error();
  dbGlobal = std::move(*opened);
  const double abortedBefore = metricValue("zevodavu_cycles_total", {{"outcome", "aborted"}});
  const double connectErrorsBefore =
      metricValue("zevodavu_database_errors_total", {{"kind", "connect"}});

  runCycle(/*stop=*/true);
  EXPECT_EQ(logCount("[❌ DB ERROR] Scan cycle history not saved: "), 1u);
  EXPECT_TRUE(logContains("[🛑 SYSTEM] Scan aborted successfully."));
  EXPECT_EQ(metricValue("zevodavu_cycles_total", {{"outcome", "aborted"}}), abortedBefore + 1);
  EXPECT_EQ(metricValue("zevodavu_database_errors_total", {{"kind", "connect"}}),
            connectErrorsBefore + 1);
  EXPECT_GT(metricValue("zevodavu_last_cycle_end_timestamp_seconds"), 0);

  // The database is back: the next cycle starts and is written as usual.
  dbGlobal = std::move(suiteDatabase);
  clearLog();
  runCycle(/*stop=*/false);
  EXPECT_FALSE(logContains("[❌ DB ERROR]"));
  EXPECT_EQ(queryValue(db, "SELECT string_agg(outcome, ',') FROM scan_cycles"), "complete");
}

}  // namespace

// The network's history: a complete cycle records each host once, an aborted one
// records nothing, and rows older than history_days go in batches.
class NetworkHistory : public CycleHistory {
 protected:
  void SetUp() override {
    CycleHistory::SetUp();
    queryRows(db,
              "TRUNCATE host_history, history_hosts, history_pages, dns_records, zones, "
              "web_health");
    queryRows(db,
              "INSERT INTO zones (zone_name, dns_server_ip) VALUES ('ovra', '10.0.0.1'), "
              "('athens.ovra', '10.0.0.1'), ('auto_discovered', '0.0.0.0')");
    // www.ovra is in DNS and answers; radio.athens.ovra is in DNS and does not; the
    // linked host is filed under the pseudo-zone but belongs to athens.ovra.
    queryRows(db,
              "INSERT INTO dns_records (zone_id, hostname, record_type, value) SELECT z.id, "
              "h, 'A', v FROM (VALUES ('ovra', 'www.ovra.', '10.0.0.5'), ('athens.ovra', "
              "'radio.athens.ovra.', '10.0.0.6'), ('auto_discovered', 'linked.athens.ovra', "
              "'Scraped')) AS r(zone, h, v) JOIN zones z ON z.zone_name = r.zone");
  }
  // What a crawl leaves during the cycle: every page fetched now.
  void crawl() {
    queryRows(db,
              "INSERT INTO web_health (url, is_up, last_crawled, category) VALUES "
              "('http://www.ovra/', true, now(), 'Core Services'), ('http://www.ovra/a', true, "
              "now(), 'Core Services'), ('http://radio.athens.ovra/', false, now(), NULL), "
              "('http://linked.athens.ovra/', true, now(), 'Media') ON CONFLICT (url) DO UPDATE "
              "SET last_crawled = now()");
    queryRows(db, "UPDATE dns_records SET last_seen = now()");
  }
};

TEST_F(NetworkHistory, CompleteCycleRecordsEachHostOnceInItsZone) {
  triggerScan();
  crawl();
  Watchdog w;
  for (int i = 0; i < 3; ++i) w.check();
  ASSERT_FALSE(scanning());
  EXPECT_FALSE(logContains("[❌ DB ERROR]"));
  auto rows = queryRows(db,
                        "SELECT h.host, h.zone, coalesce(z.zone_name, '-'), r.answered, r.pages, "
                        "coalesce(r.category, '-'), r.change, r.cycle_id = (SELECT max(id) FROM "
                        "scan_cycles) FROM host_history r JOIN history_hosts h ON h.id = "
                        "r.host_id LEFT JOIN zones z ON z.id = r.dns_zone_id ORDER BY 1");
  std::vector<std::string> got;
  for (const auto& row : rows) {
    std::string line;
    for (const auto& v : row) line += v.value_or("NULL") + " ";
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "linked.athens.ovra athens.ovra - t 1 Media new t ",
                     "radio.athens.ovra athens.ovra athens.ovra f 0 - new t ",
                     "www.ovra ovra ovra t 2 Core Services new t ",
                 }));
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM history_pages WHERE first_cycle IS NOT NULL"),
            "3");
  EXPECT_EQ(metricValue("zevodavu_last_cycle_hosts", {{"change", "new"}}), 3);

  // A second cycle in which www.ovra stops answering: one row more per host.
  queryRows(db, "UPDATE web_health SET is_up = false WHERE url LIKE 'http://www.ovra/%'");
  triggerScan();
  queryRows(db, "UPDATE web_health SET last_crawled = now()");
  queryRows(db, "UPDATE dns_records SET last_seen = now()");
  for (int i = 0; i < 3; ++i) w.check();
  EXPECT_EQ(queryValue(db,
                       "SELECT string_agg(h.host || ':' || coalesce(r.change, '-'), ',' ORDER BY "
                       "h.host) FROM host_history r JOIN history_hosts h ON h.id = r.host_id "
                       "WHERE r.cycle_id = (SELECT max(id) FROM scan_cycles)"),
            "linked.athens.ovra:-,radio.athens.ovra:-,www.ovra:gone");
  EXPECT_EQ(metricValue("zevodavu_last_cycle_hosts", {{"change", "gone"}}), 1);
  EXPECT_EQ(metricValue("zevodavu_last_cycle_hosts", {{"change", "new"}}), 0);
}

TEST_F(NetworkHistory, AbortedCycleRecordsNothing) {
  triggerScan();
  crawl();
  stopScan();
  Watchdog w;
  w.check();
  ASSERT_FALSE(scanning());
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM scan_cycles"), "1");
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM host_history"), "0");
}

TEST_F(NetworkHistory, RowsOlderThanHistoryDaysGoInBatches) {
  // Cycles that ended 400, 200 and 0 days ago, each with 6,000 rows: more than one batch.
  queryRows(db,
            "INSERT INTO scan_cycles (started, ended, outcome, duration_seconds, active, dead, "
            "skipped, media, links_dropped, classified, provider_failures, zones, hosts) SELECT "
            "now() - d * interval '1 day', now() - d * interval '1 day', 'complete', 1, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0 FROM unnest(ARRAY[400, 200, 0]) d");
  queryRows(db,
            "INSERT INTO host_history (cycle_id, host_id, answered, pages) SELECT c.id, h, true, "
            "1 FROM scan_cycles c CROSS JOIN generate_series(1, 6000) h");
  const std::string perCycle =
      "SELECT string_agg(n::text, ',' ORDER BY d DESC) FROM (SELECT round(extract(epoch FROM "
      "now() - c.ended) / 86400) d, count(r.cycle_id) n FROM scan_cycles c LEFT JOIN "
      "host_history r ON r.cycle_id = c.id GROUP BY c.id) x";

  struct Case {
    std::optional<int64_t> days;
    int64_t removed;
    std::string left;                                // rows per cycle, oldest first
  } cases[] = {{std::nullopt, 6000, "0,6000,6000"},  // the default keeps a year
               {std::nullopt, 0, "0,6000,6000"},     // nothing more to remove
               {30, 6000, "0,0,6000"}};
  for (const Case& c : cases) {
    cfg.write()->HistoryDays = c.days;
    EXPECT_EQ(pruneHostHistory(), c.removed);
    EXPECT_EQ(queryValue(db, perCycle), c.left);
  }
  // One statement removes one batch, never more.
  queryRows(db,
            "INSERT INTO host_history (cycle_id, host_id, answered, pages) SELECT min(id), h, "
            "true, 1 FROM scan_cycles CROSS JOIN generate_series(1, 6000) h GROUP BY h");
  EXPECT_EQ(queryValue(db, "SELECT history_prune(30, 5000)"), "5000");
  EXPECT_FALSE(logContains("[❌ DB ERROR]"));
}
