// The readers beside the control API, through the panel's own HTTP server:
// /api/cycles from the cycle history, /metrics from the counters and the run state.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>

#include "core/json.h"
#include "core/metrics.h"
#include "core/run_state.h"
#include "explore/explore.h"
#include "http_client.h"
#include "panel/panel.h"
#include "scan/scan.h"
#include "support/support.h"

using namespace testing_support;
using namespace panel_test;

namespace {

// Sets the crawler's global run state by hand, reads it back over real HTTP and compares the reply
// with what was set. One server and one database serve the whole suite, while each test starts
// with an empty cycle table and a default configuration. The history test runs cycles to their end
// through the watchdog before it reads. The metrics test triggers a scan and runs no watchdog
// check, so that its figures are those of a cycle still under way.
HttpReply get(uint16_t port, const std::string& path) {
  return http(port, "GET", path, std::nullopt, {}, 10000);
}

// Samples of a text exposition: "name{labels}" as written, to its value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The last blank is the cut, because a label value may hold blanks itself: in
    // `x{category="Core Services"} 2` the first one would split the label.
    auto blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

class Readers : public DatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    // The base class must have run first: the connection string comes from its database. Teardown
    // goes the other way and deletes the server before the database goes.
    explore::open(db.GetConnString());
    listenOnLoopback(server);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    DatabaseSuite::TearDownTestSuite();
  }
  void SetUp() override {
    DatabaseSuite::SetUp();
    queryRows(db, "TRUNCATE scan_cycles");
    setCycleTasks({});
    *cfg.write() = AppConfig{};
  }
  // Hides the free function of the same name inside the fixture, hence the `::` in the call.
  HttpReply get(const std::string& path) { return ::get(server->port(), path); }

  // The figure is set between the trigger and the first check, so it is in place when the watchdog
  // closes the cycle. Nothing here asserts that the cycle ended; callers see it by the rows they
  // read.
  static void runCycle(bool stop, int64_t active) {
    triggerScan();
    sitesActive = active;
    if (stop) stopScan();
    Watchdog w;
    for (int i = 0; i < 3; ++i) w.check();
  }

  static WebUIServer* server;
};
WebUIServer* Readers::server = nullptr;

TEST_F(Readers, CyclesNewestFirstWithTheirFiguresAndALimit) {
  HttpReply none = get("/api/cycles");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");

  runCycle(/*stop=*/false, 11);
  globalStats.Update("Gaming");  // counted after the end: belongs to no cycle
  runCycle(/*stop=*/true, 4);

  HttpReply all = get("/api/cycles");
  ASSERT_EQ(all.status, 200) << all.body;
  // ordered_json keeps the keys as the server wrote them; plain json would sort them and the order
  // check below would mean nothing.
  auto cycles = nlohmann::ordered_json::parse(all.body);
  ASSERT_EQ(cycles.size(), 2u) << all.body;
  std::vector<std::string> keys;
  for (const auto& [key, value] : cycles[0].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"started", "ended", "outcome", "durationSeconds", "active",
                                      "dead", "skipped", "media", "linksDropped", "classified",
                                      "providerFailures", "zones", "hosts", "categories"}));
  EXPECT_EQ(cycles[0]["outcome"], "aborted");
  EXPECT_EQ(cycles[0]["active"], 4);
  EXPECT_EQ(cycles[1]["outcome"], "complete");
  EXPECT_EQ(cycles[1]["active"], 11);
  // Index 1 is the older cycle, so this shows that the late "Gaming" did not reach its row, and
  // that no categories give an empty object.
  EXPECT_EQ(cycles[1]["categories"], nlohmann::ordered_json::object());
  const std::regex localTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  for (const auto& c : cycles) {
    EXPECT_TRUE(std::regex_match(c["started"].get<std::string>(), localTime)) << c["started"];
    EXPECT_TRUE(std::regex_match(c["ended"].get<std::string>(), localTime)) << c["ended"];
    EXPECT_GE(c["durationSeconds"].get<double>(), 0);
    // Fixed-width fields let text order stand for time order as long as both carry the same
    // offset.
    EXPECT_LE(c["started"].get<std::string>(), c["ended"].get<std::string>());
  }

  HttpReply one = get("/api/cycles?limit=1");
  ASSERT_EQ(one.status, 200);
  auto newest = nlohmann::ordered_json::parse(one.body);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["outcome"], "aborted");

  // Both neighbours of the range, a word, a number with a tail, and an empty value, which is
  // refused and not taken as an absent limit.
  for (const char* bad : {"0", "-1", "1001", "x", "2x", ""}) {
    HttpReply refused = get(std::string("/api/cycles?limit=") + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, "400 limit must be a whole number from 1 to 1000\n") << bad;
  }
  // The query string is read as the other readers read theirs.
  const std::pair<const char*, const char*> refusals[] = {
      {"?limit=1&limit=2", "400 parameter given twice: limit\n"},
      {"?limit=1&q=x", "400 unknown parameter: q\n"},
      {"?Limit=1", "400 unknown parameter: Limit\n"},
  };
  // A valid limit does not save a query with a repeated or unknown parameter, and names are
  // case-sensitive.
  for (const auto& [query, body] : refusals) {
    HttpReply refused = get(std::string("/api/cycles") + query);
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_EQ(refused.body, body) << query;
  }
}

TEST_F(Readers, MetricsShowTheRunStateAndReadingChangesNothing) {
  {
    auto live = cfg.write();
    // 2 h 30 min is 2 * 3600 + 30 * 60 = 9000 s, the interval expected below.
    live->ScheduleHours = 2;
    live->ScheduleMinutes = 30;
  }
  triggerScan();  // schedules the next run one interval ahead
  sitesActive = 12;
  sitesOffline = 2;  // and the HTTP error counted below
  sitesSkipped = 2;
  mediaFound = 9;
  globalStats.Update("Gaming");
  // The value is `Say "hi"\now`. The exposition escapes quotes and backslashes, and samples() does
  // not undo it, so the expected key holds the escaped form. Left bare, `\n` would read as a line
  // break.
  globalStats.Update("Say \"hi\"\\now");
  spiderPending = 4;
  // Queued and pending are separate gauges: this job shows as 1 queued and 0 pending, the spider's
  // figure as 0 queued and 4 pending.
  aiQueue.put(AIJob{});
  // Counts twice over: in the http_error total, and in the dead pages, 2 + 1 = 3.
  metrics::countPage(metrics::PageOutcome::HttpError);
  metrics::countProviderCall(2, metrics::ProviderOutcome::Unusable);

  HttpReply first = get("/metrics");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.contentType, "text/plain; version=0.0.4; charset=utf-8");
  auto s = samples(first.body);
  const std::map<std::string, double> want = {
      {R"(zevodavu_cycle_pages{state="active"})", 12},
      {R"(zevodavu_cycle_pages{state="dead"})", 3},
      {R"(zevodavu_cycle_pages{state="skipped"})", 2},
      {"zevodavu_cycle_media_files", 9},
      {R"(zevodavu_cycle_category_pages{category="Gaming"})", 1},
      {R"(zevodavu_cycle_category_pages{category="Say \"hi\"\\now"})", 1},
      {"zevodavu_spider_pending", 4},
      {"zevodavu_ai_pending", 0},
      {"zevodavu_spider_queue_jobs", 0},
      {"zevodavu_ai_queue_jobs", 1},
      {"zevodavu_scanning", 1},
      {"zevodavu_daemon_enabled", 1},
      {"zevodavu_schedule_interval_seconds", 9000},
  };
  for (const auto& [name, value] : want) {
    // Must come before `s[name]`, which inserts 0 for a missing name and would let the samples
    // expected to be 0 pass.
    ASSERT_TRUE(s.count(name)) << name << " missing from\n" << first.body;
    EXPECT_EQ(s[name], value) << name;
  }
  // Totals may include counts from earlier tests in the same process, so only a lower bound holds.
  EXPECT_GE(s[R"(zevodavu_crawl_pages_total{outcome="http_error"})"], 1);
  EXPECT_GE(s[R"(zevodavu_provider_requests_total{account="2",outcome="unusable"})"], 1);
  EXPECT_TRUE(s.count(R"(zevodavu_database_errors_total{kind="statement"})"));
  EXPECT_TRUE(s.count(R"(zevodavu_zone_transfers_total{outcome="abandoned"})"));
  EXPECT_GT(s["zevodavu_next_run_timestamp_seconds"], 0);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A floor of 1 MiB also catches a size given in kilobytes or pages instead of bytes.
  EXPECT_GT(s["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(s["process_threads"], 2);  // the test and the server's listener at least
  EXPECT_GE(s["process_open_fds"], 3);
  EXPECT_GE(s["process_max_fds"], s["process_open_fds"]);
  EXPECT_GE(s["process_cpu_seconds_total"], 0);
  EXPECT_LE(s["process_start_time_seconds"], now + 1);
  EXPECT_GT(s["process_start_time_seconds"], now - 3600);

  // A second read sees the same figures and has left the run state as it was.
  auto again = samples(get("/metrics").body);
  // Process figures move between two reads and are left out. A series that appears only in the
  // second read is compared with 0.
  for (const auto& [name, value] : again) {
    if (name.starts_with("zevodavu_") && !name.starts_with("zevodavu_database_connections") &&
        name != "zevodavu_next_run_timestamp_seconds") {
      EXPECT_EQ(value, s[name]) << name;
    }
  }
  // Checked at the source too: a reader that took the job off the queue or cleared the categories
  // would show here.
  EXPECT_EQ(sitesActive.load(), 12);
  EXPECT_EQ(aiQueue.size(), 1u);
  EXPECT_EQ(globalStats.snapshot().size(), 2u);
}

}  // namespace
