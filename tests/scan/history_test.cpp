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
