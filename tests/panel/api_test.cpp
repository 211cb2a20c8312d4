// The control API over real HTTP on a loopback port.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/tasks.h"
#include "http_client.h"
#include "panel/panel.h"
#include "scan/scan.h"
#include "support/support.h"

using namespace testing_support;
using namespace panel_test;
using namespace std::chrono_literals;

namespace {

// Calls pred until it holds, so pred must bear being called many times. The last call after the
// loop catches a condition that came true during the final sleep.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {  // ten seconds: sanitizer builds on a busy machine are slow
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Only connects and hangs up, without sending a request: true means that a socket listens on the
// port. If no socket could be made, connect is skipped and the answer is false.
bool acceptsConnections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// Replaces all the flags in one assignment under the lock, so no field of an earlier state
// survives; lastRun goes back to zero as well.
void setState(bool enabled, TimePoint next, bool scanning = false) {
  *stateMutex.lock() = ScanFlags{
      .isScanning = scanning, .daemonEnabled = enabled, .lastRun = kZeroTime, .nextRunTime = next};
}

// Asks the shared state and not the API, so a reply cannot pass for the change it should have
// made.
bool enabledNow() {
  return stateMutex.snapshot().daemonEnabled;
}

// The JSON replies carry this type too, not only the error texts.
const char* kPlain = "text/plain; charset=utf-8";

// Account "b" is there twice with different tokens, so a test can tell which of them a save keeps.
std::string defaultConfigFileWithSecrets() {
  return R"({"database": {"host": "h", "password": "db secret"},
    "cf_credentials": [
      {"account_id": "a", "api_token": "token a"},
      {"account_id": "b", "api_token": "token b1"},
      {"account_id": "b", "api_token": "token b2"}]})";
}

// One server serves the whole suite in this process, so it works on the same globals, log and
// current directory as the tests. A test can therefore set up state directly and look at it after
// a request, but each has to start from known values.
class ControlApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { listenOnLoopback(server); }
  // The suite owns the server; setting the pointer to null keeps a later use from reaching a
  // deleted object.
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Empty cycle tasks keep a scan that a test starts from doing real work. The daemon counts as
  // enabled with no next run planned, and the configuration is all defaults.
  void SetUp() override {
    setLogFilePathForTesting(dir.path() + "/daemon.log");
    clearLog();
    resetRunState();
    setCycleTasks({});
    setState(true, kZeroTime);
    *cfg.write() = AppConfig{};
  }
  // Failing task starts is a process-wide switch: left on, it would break forced scans in later
  // tests.
  void TearDown() override {
    failTaskStartsForTesting(0);
    resetRunState();
    setState(true, kZeroTime);
    *cfg.write() = AppConfig{};
  }
  HttpReply call(const std::string& method, const std::string& path,
                 const std::optional<std::string>& body = std::nullopt,
                 const std::vector<std::string>& headers = {}) {
    return http(server->port(), method, path, body, headers);
  }
  // Goes through the real loader, so live configuration and file agree. Loading writes a log line,
  // which is cleared so that a test can later demand an empty log.
  void storeConfig(const std::string& json) {
    writeFile("config.json", json);
    loadConfig();
    clearLog();
  }
  std::string stats() { return call("GET", "/api/stats").body; }

  static WebUIServer* server;
  TempDir dir;
  ChangeDir cd{dir.path()};
};
WebUIServer* ControlApi::server = nullptr;

TEST_F(ControlApi, RoutesMatchExactPathsOnly) {
  // Paths are compared with case and trailing slash. A known path with a method that does not act
  // there gives an empty 200, not an error. Methods are compared with case too: "post" on
  // /api/config does nothing, while a real POST with no body is answered with 400.
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* contentType;
    const char* body;
  } cases[] = {
      {"GET", "/api/stats/", 404, kPlain, "404 page not found\n"},
      {"GET", "/api/nothing", 404, kPlain, "404 page not found\n"},
      {"POST", "/index.html", 404, kPlain, "404 page not found\n"},
      {"GET", "/API/STATS", 404, kPlain, "404 page not found\n"},
      {"PUT", "/api/config", 200, "", ""},
      {"GET", "/api/scan/force", 200, "", ""},
      {"get", "/api/config/reload", 200, "", ""},
      {"post", "/api/config", 200, "", ""},
  };
  for (const auto& c : cases) {
    HttpReply r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.contentType, c.contentType) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  HttpReply page = call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  // The page is the source file byte for byte, and as the DELETE below shows, its route does not
  // look at the method.
  EXPECT_EQ(page.body, readFile(std::string(ZV_SOURCE_DIR) + "/src/panel/dashboard.html"));
  EXPECT_EQ(call("DELETE", "/").body, page.body);
  // None of those acted.
  EXPECT_TRUE(logLines().empty());
  EXPECT_FALSE(stateMutex.snapshot().isScanning);
}

TEST_F(ControlApi, NonActingMethodsChangeNothingButStopActsOnAnyMethod) {
  storeConfig(R"({"max_depth": 3})");
  // File and live value now differ, so an action that ran by mistake would show: a reload would
  // make the live value 9, the PUT would make it 5.
  writeFile("config.json", R"({"max_depth": 9})");
  // A forced scan starts its task before the reply; made to fail, a start would answer
  // 503 and log a line at once, so nothing need be waited for.
  failTaskStartsForTesting(1 << 30, "scan/force");
  EXPECT_EQ(call("GET", "/api/config/reload").body, "");
  EXPECT_EQ(call("GET", "/api/scan/force").body, "");
  EXPECT_EQ(call("PUT", "/api/config", R"({"max_depth": 5})").body, "");
  {
    // The block ends the read before the next request, which the server handles on the same
    // configuration object.
    const auto live = cfg.read();
    EXPECT_EQ(live->MaxDepth, 3);
  }
  EXPECT_TRUE(logLines().empty());

  HttpReply r = call("GET", "/api/daemon/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // Stop does two things: it turns the scheduler flag off and sets stopRequested for the work that
  // is running.
  EXPECT_FALSE(enabledNow());
  EXPECT_EQ(stopRequested.load(), 1);
  EXPECT_TRUE(logContains("[🛑 SYSTEM] Emergency Stop Requested! Draining queues..."));
}

TEST_F(ControlApi, StartReloadAndForceAct) {
  // Two hours ahead, less the moment until the stats are read, is 1 hour, 59 minutes and some
  // seconds. The text drops the seconds, hence "1h 59m" below and not "2h 0m".
  storeConfig(R"({"max_depth": 3, "schedule_hours": 2})");
  setState(false, kZeroTime);
  stopRequested = 1;
  EXPECT_EQ(call("POST", "/api/daemon/start").status, 200);
  EXPECT_TRUE(enabledNow());
  EXPECT_EQ(stopRequested.load(), 1);  // a stop stays in force until the next cycle
  EXPECT_TRUE(logContains("[▶️ SYSTEM] Daemon Started (Scheduler active)."));
  EXPECT_EQ(nlohmann::json::parse(stats())["nextRun"], "1h 59m");  // calcNextRun ran

  // Only the file changes here; the live value stays 3 until the reload is asked for.
  writeFile("config.json", R"({"max_depth": 9})");
  EXPECT_EQ(call("POST", "/api/config/reload").status, 200);
  {
    const auto live = cfg.read();
    EXPECT_EQ(live->MaxDepth, 9);
  }
  EXPECT_TRUE(logContains("[🔧 SYSTEM] Configuration loaded."));

  // No thread for the scan: the caller hears so, and nothing has started.
  failTaskStartsForTesting(1, "scan/force");
  // The failure was ordered for one start only, so the second request below gets its task.
  HttpReply refused = call("POST", "/api/scan/force", "");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "503 no thread for the scan, try again\n");
  EXPECT_TRUE(logContains("[❌ SYSTEM] Task scan/force could not start: "));
  // The cycle's first log line must be missing: a refused request may not leave a cycle half
  // begun.
  EXPECT_FALSE(logContains("Initiating New Multi-Zone Scan Cycle"));

  // The forced cycle runs on a task of its own; its last step starts the submitted-URL
  // task. Once that has run, nothing of the cycle's start is left running when the test
  // ends and the run state is torn down.
  static std::atomic<bool> cycleStarted{false};
  // The lambda captures nothing and sets a static flag, so it stays valid on whatever thread and
  // however late the task runs it.
  setCycleTasks({nullptr, [] { cycleStarted.store(true); }});
  EXPECT_EQ(call("POST", "/api/scan/force", "").status, 200);
  EXPECT_TRUE(eventually([] { return cycleStarted.load(); }));
  EXPECT_TRUE(logContains("Initiating New Multi-Zone Scan Cycle"));
  // It was 1 since the top of this test; the new cycle is what clears it.
  EXPECT_EQ(stopRequested.load(), 0);
  EXPECT_EQ(nlohmann::json::parse(stats())["isScanning"], true);
}

TEST_F(ControlApi, ConfigSaveRefusesWhatDoesNotDecode) {
  storeConfig(R"({"max_depth": 3})");
  // Kept to show that a refused save leaves the file byte for byte as it was.
  std::string before = readFile("config.json");
  // message is a piece of the expected reply. A value of the wrong type is reported with its key:
  // neither the string "5" nor the fraction 1.5 will do for a whole number, and nothing is
  // converted or rounded.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"", "unexpected end of input"},
      {"{\"max_depth\": ", "unexpected end of input"},
      {R"({"max_depth": "5"})", "max_depth"},
      {R"({"max_depth": 1.5})", "max_depth"},
      {R"([1, 2])", "top level"},
  };
  for (const auto& c : cases) {
    HttpReply r = call("POST", "/api/config", std::string(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.contentType, kPlain);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    // An assertion, not an expectation: back() on an empty string is undefined.
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
  }
  // The body has to decode in full before anything is applied, so neither the file nor the live
  // value may have moved.
  EXPECT_EQ(readFile("config.json"), before);
  const auto live = cfg.read();
  EXPECT_EQ(live->MaxDepth, 3);
  EXPECT_FALSE(logContains("Config saved"));
}

// The dashboard's form knows nothing of the reuse keys: a save that leaves them out
// keeps them, one that names them sets them.
TEST_F(ControlApi, ConfigSaveKeepsOptionalKeysItLeavesOut) {
  storeConfig(R"({"reuse_classifications": true, "reclassify_after_days": 9})");
  EXPECT_EQ(call("POST", "/api/config", R"({"max_depth": 7})").status, 200);
  EXPECT_EQ(cfg.read()->ReuseClassifications, std::optional<bool>(true));
  EXPECT_EQ(cfg.read()->ReclassifyAfterDays, std::optional<int64_t>(9));
  EXPECT_EQ(call("POST", "/api/config", R"({"reuse_classifications": false})").status, 200);
  // An optional false differs from an unset value: it replaces the stored true and is written to
  // the file, whereas an unset key does not appear there at all.
  EXPECT_EQ(cfg.read()->ReuseClassifications, std::optional<bool>(false));
  EXPECT_NE(readFile("config.json").find("\"reuse_classifications\": false"), std::string::npos);
}

TEST_F(ControlApi, ConfigSaveReplacesEverythingButAnEmptyPassword) {
  storeConfig(defaultConfigFileWithSecrets());
  // Keys match whatever their case, so MAX_DEPTH sets max_depth. Reading stops after the first
  // JSON value, and the rest of the body causes no error.
  HttpReply r = call("POST", "/api/config", R"({"MAX_DEPTH": 7} trailing text is never read)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(logContains("[🔧 SYSTEM] Config saved via Web UI."));
  // Keys the body leaves out fall back to empty values: host "h" becomes "" and the credentials
  // become null. Only the password is carried over. The exact text also fixes the order of the
  // keys, the indent of two spaces and the absence of a final line break.
  EXPECT_EQ(readFile("config.json"), R"({
  "database": {
    "host": "",
    "port": "",
    "user": "",
    "password": "db secret",
    "dbname": "",
    "sslmode": ""
  },
  "start_servers": null,
  "zone_names": null,
  "max_depth": 7,
  "max_workers": 0,
  "max_pages_per_host": 0,
  "web_ui_port": "",
  "schedule_hours": 0,
  "schedule_minutes": 0,
  "scan_on_start": false,
  "core_services": null,
  "cf_credentials": null,
  "ai_prompt": ""
})");
  HttpReply read = call("GET", "/api/config");
  EXPECT_EQ(read.contentType, kPlain);
  // The same configuration as in the file, on one line and with a line break at its end. The
  // password is blank here although the file holds it, and a form that sends the blank back does
  // not erase it.
  EXPECT_EQ(read.body,
            R"({"database":{"host":"","port":"","user":"","password":"","dbname":"","sslmode":""},)"
            R"("start_servers":null,"zone_names":null,"max_depth":7,"max_workers":0,)"
            R"("max_pages_per_host":0,"web_ui_port":"","schedule_hours":0,"schedule_minutes":0,)"
            R"("scan_on_start":false,"core_services":null,"cf_credentials":null,"ai_prompt":""})"
            "\n");
  EXPECT_EQ(nlohmann::json::parse(stats())["nextRun"], "Manual Only");  // 0 h 0 min

  // A null counts like a missing key, so 7 becomes 0. The 90 minutes are stored as given and not
  // turned into an hour and a half.
  EXPECT_EQ(call("POST", "/api/config", R"({"max_depth": null, "schedule_minutes": 90})").status,
            200);
  const auto live = cfg.read();
  EXPECT_EQ(live->MaxDepth, 0);
  EXPECT_EQ(live->ScheduleMinutes, 90);
}

TEST_F(ControlApi, EmptySecretsKeepTheStoredOnes) {
  storeConfig(defaultConfigFileWithSecrets());
  // The rows come in another order than they are stored, so tokens must be matched by account_id
  // and not by position: the first row is "b", while the first stored one is "a".
  std::string body = R"({"database": {"host": "db", "password": ""},
    "cf_credentials": [
      {"comment": "b again", "account_id": "b", "api_token": "", "model": "m"},
      {"comment": "new", "account_id": "c", "api_token": ""},
      {"comment": "a", "account_id": "a", "api_token": "typed"}],
    "ai_prompt": "Rate <this> & that"})";
  ASSERT_EQ(call("POST", "/api/config", body).status, 200);
  {
    const auto live = cfg.read();
    EXPECT_EQ(live->Database.Host, "db");
    EXPECT_EQ(live->Database.Password, "db secret");
    // Asserted because the lines below read through the optional list and index it up to 2.
    ASSERT_TRUE(live->CFCredentials);
    ASSERT_EQ(live->CFCredentials->size(), 3u);
    EXPECT_EQ((*live->CFCredentials)[0].APIToken, "token b1");  // the first stored "b"
    // Nothing is stored for "c", so its token stays empty instead of taking a neighbour's.
    EXPECT_EQ((*live->CFCredentials)[1].APIToken, "");
    EXPECT_EQ((*live->CFCredentials)[2].APIToken, "typed");
  }
  // Neither kept nor newly typed secrets may come back in a reply; "secret" is part of the stored
  // database password.
  std::string reply = call("GET", "/api/config").body;
  EXPECT_EQ(reply.find("secret"), std::string::npos);
  EXPECT_EQ(reply.find("token b"), std::string::npos);
  EXPECT_EQ(reply.find("typed"), std::string::npos);
  EXPECT_NE(reply.find(R"("ai_prompt":"Rate \u003cthis\u003e \u0026 that")"), std::string::npos);
  EXPECT_NE(readFile("config.json").find(R"("api_token": "token b1")"), std::string::npos);
}

TEST_F(ControlApi, StatsAreSortedAndExact) {
  sitesActive = 3;
  sitesOffline = 4;
  sitesSkipped = 5;
  mediaFound = 6;
  // Nothing takes jobs off the queues in this test, so the reply must show exactly what is put in:
  // two here and one for the AI queue.
  spiderQueue.put(SpiderJob{});
  spiderQueue.put(SpiderJob{});
  aiQueue.put(AIJob{});
  globalStats.Update("Gaming");
  globalStats.Update("Gaming");
  globalStats.Update("<b>C&C</b>");
  // The extra 59 seconds are slack: the text drops seconds, so it stays "2h 5m" unless the request
  // takes nearly a minute.
  setState(true, Clock::now() + 2h + 5min + 59s, true);
  HttpReply r = call("GET", "/api/stats");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, kPlain);
  // The category names are sorted before they are escaped or at least as if unescaped: "<" comes
  // before "G" in ASCII. The top-level keys are in alphabetical order too.
  EXPECT_EQ(
      r.body,
      R"({"active":3,"aiQueue":1,"categories":{"\u003cb\u003eC\u0026C\u003c/b\u003e":1,"Gaming":2},)"
      R"("daemonEnabled":true,"dead":4,"isScanning":true,"media":6,"nextRun":"2h 5m",)"
      R"("skipped":5,"spiderQueue":2})"
      "\n");

  globalStats.Reset();
  // With no categories the value is an empty object and not null, so a reader can go through it
  // without a special case.
  EXPECT_NE(stats().find(R"("categories":{},)"), std::string::npos);
}

TEST_F(ControlApi, NextRunTexts) {
  // One time for the table and the calls makes the results exact, however long the test takes.
  TimePoint now = Clock::now();
  // Being disabled outweighs any planned time, and the zero time means no plan. A time that is now
  // or past is "Imminent", while 59 seconds ahead already reads "0h 0m". Hours are not folded into
  // days: 25 hours stay "25h".
  struct Case {
    bool enabled;
    TimePoint next;
    const char* text;
  } cases[] = {
      {false, now + 1h, "Daemon Stopped"},    {false, kZeroTime, "Daemon Stopped"},
      {true, kZeroTime, "Manual Only"},       {true, now, "Imminent"},
      {true, now - 1s, "Imminent"},           {true, now + 59s, "0h 0m"},
      {true, now + 2h + 5min + 59s, "2h 5m"}, {true, now + 25h + 30min, "25h 30m"},
  };
  for (const auto& c : cases) EXPECT_EQ(nextRunText(c.enabled, c.next, now), c.text);

  // Through the API the server reads its own clock, so only texts that do not change as moments
  // pass are checked.
  setState(false, Clock::now() + 1h);
  EXPECT_EQ(nlohmann::json::parse(stats())["nextRun"], "Daemon Stopped");
  setState(true, Clock::now() - 1s);
  EXPECT_EQ(nlohmann::json::parse(stats())["nextRun"], "Imminent");
}

TEST_F(ControlApi, LogLinesAreEscapedAndDecodeBack) {
  logMsg("[🤖 AI] C&C <script>x</script>");
  HttpReply r = call("GET", "/api/logs");
  EXPECT_EQ(r.contentType, kPlain);
  // The closing bracket at the start of the pattern ends the prefix that logging puts before the
  // message. The emoji stays as it is; only the markup characters are escaped.
  EXPECT_NE(r.body.find(R"(] [🤖 AI] C\u0026C \u003cscript\u003ex\u003c/script\u003e"])"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.back(), '\n');
  auto lines = nlohmann::json::parse(r.body);
  ASSERT_EQ(lines.size(), 1u);
  // Escaping concerns only the way over HTTP: parsed, the line equals the stored one.
  EXPECT_EQ(lines[0], logLines()[0]);
  clearLog();
  // An empty log gives an empty list, not null.
  EXPECT_EQ(call("GET", "/api/logs").body, "[]\n");
}

TEST_F(ControlApi, CrossSiteRequestsThatChangeStateAreRefused) {
  storeConfig(R"({"max_depth": 3})");
  setState(false, kZeroTime);
  std::string host = "Host: 127.0.0.1:" + std::to_string(server->port());
  // In each row Host is the server's own, so the second header alone has to cause the refusal. The
  // second row differs from the page's origin only in the port. "null" is what browsers send for
  // an origin they do not disclose, and the last row has no Origin at all.
  std::vector<std::vector<std::string>> foreign = {
      {host, "Origin: http://attacker.example"},
      {host, "Origin: http://127.0.0.1:1"},
      {host, "Origin: null"},
      {host, "Sec-Fetch-Site: cross-site"},
  };
  // Stop is listed with GET as well, because it acts on any method.
  const char* routes[][2] = {{"POST", "/api/config"},       {"POST", "/api/config/reload"},
                             {"POST", "/api/daemon/start"}, {"GET", "/api/daemon/stop"},
                             {"POST", "/api/daemon/stop"},  {"POST", "/api/scan/force"}};
  // Three different depths make each route's effect visible: a reload would make the live value 9,
  // a save would put 5 into the file. A start would set the enabled flag, a stop would set
  // stopRequested, and a forced scan would log.
  writeFile("config.json", R"({"max_depth": 9})");
  failTaskStartsForTesting(1 << 30, "scan/force");  // a start would log a line at once
  for (const auto& headers : foreign)
    for (const auto& route : routes) {
      HttpReply r = call(route[0], route[1], R"({"max_depth": 5})", headers);
      EXPECT_EQ(r.status, 403) << route[0] << " " << route[1] << " " << headers[1];
    }
  EXPECT_TRUE(logLines().empty());
  EXPECT_FALSE(enabledNow());
  EXPECT_EQ(stopRequested.load(), 0);
  {
    const auto live = cfg.read();
    EXPECT_EQ(live->MaxDepth, 3);
  }
  EXPECT_EQ(readFile("config.json"), R"({"max_depth": 9})");

  // Reading stays open to everyone; the page's own origin and plain clients may act.
  EXPECT_EQ(call("GET", "/api/stats", std::nullopt, foreign[0]).status, 200);
  EXPECT_EQ(call("GET", "/api/config", std::nullopt, foreign[3]).status, 200);
  // The page's own origin has the same host and port as the Host header.
  std::string origin = "Origin: http://127.0.0.1:" + std::to_string(server->port());
  EXPECT_EQ(
      call("POST", "/api/daemon/start", "", {host, origin, "Sec-Fetch-Site: same-origin"}).status,
      200);
  EXPECT_TRUE(enabledNow());
  // No headers are passed here, as with a command-line client: a request that names no origin is
  // let through.
  EXPECT_EQ(call("POST", "/api/config", R"({"max_depth": 5})").status, 200);
  const auto live = cfg.read();
  EXPECT_EQ(live->MaxDepth, 5);
}

TEST_F(ControlApi, ARequestWaitingOnALockDoesNotHoldUpOthers) {
  // Held by this thread until the other requests have been answered, so the stats handler cannot
  // finish before then.
  auto statsLock = globalStats.lock();  // the stats request will wait on it
  std::atomic<bool> statsDone{false};
  std::thread stats([&] {
    EXPECT_EQ(http(server->port(), "GET", "/api/stats").status, 200);
    statsDone = true;
  });
  // Gives the stats request time to reach the lock. Were it slower, the test would still pass but
  // prove less.
  std::this_thread::sleep_for(100ms);
  // A server that handled one request at a time would be stuck behind the stats request and not
  // answer this one.
  EXPECT_EQ(call("GET", "/api/logs").status, 200);
  EXPECT_EQ(call("POST", "/api/daemon/start").status, 200);
  EXPECT_FALSE(statsDone.load());
  // Must come before join: the thread waits for a reply that needs this lock, so joining first
  // would never end.
  statsLock.unlock();
  stats.join();
  EXPECT_TRUE(statsDone.load());
}

// Only a value that names a port is listened on as written; the rest falls back to
// 127.0.0.1:8080 rather than to a port the system picks on every interface.
TEST(WebUIPort, UsableOnlyWhenItNamesAPort) {
  // A host with a colon but nothing after it names no port and is refused. Zero counts as a named
  // port, with or without the colon, and a host part may be an address or a name.
  struct Case {
    const char* value;
    bool usable;
  } cases[] = {{"", false},           {":", false},
               {"127.0.0.1:", false}, {"[::1]:", false},
               {"8080", true},        {":8080", true},
               {":0", true},          {"[::1]:8080", true},
               {"0", true},           {"panel.example:9", true}};
  for (const auto& c : cases) EXPECT_EQ(webUIPortUsable(c.value), c.usable) << c.value;
}

// startWebUI blocks for as long as it serves, so each runs as a task of its own.
TEST_F(ControlApi, StartWebUIListensOnEveryInterfaceAndReportsATakenPort) {
  for (const std::string form : {"", ":"}) {
    // A new port for each round, since the panel of the first round goes on serving while the
    // second runs.
    uint16_t port = freePort();
    std::string address = ":" + std::to_string(port);
    {
      // The block ends the write before the task starts, as startWebUI has to read this port.
      auto live = cfg.write();
      live->WebUIPort = form + std::to_string(port);
    }
    ASSERT_TRUE(startTask("webui", startWebUI));
    EXPECT_TRUE(eventually([&] {
      // A bare number and one with a leading colon mean the same, so both rounds expect the same
      // form of line.
      return logContains("[🌍 WEB-UI] Daemon C&C Dashboard running on 0.0.0.0" + address);
    }));
    // The line comes before the socket listens: wait for it, then ask.
    EXPECT_TRUE(eventually([&] { return acceptsConnections(port); }));
    EXPECT_EQ(http(port, "GET", "/api/stats").status, 200);

    // A second panel on the same port fails and its task ends.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared with the task by value, so it stays alive even if the test gives up
    // waiting and leaves first.
    ASSERT_TRUE(startTask("webui", [ended] {
      startWebUI();
      *ended = true;
    }));
    EXPECT_TRUE(eventually([&] { return ended->load(); }));
    // In spite of its label the failure ends only this call: startWebUI returns, the task ends and
    // the process goes on.
    EXPECT_TRUE(logContains("[❌ FATAL] Web UI Failed: listen tcp " + address +
                            ": bind: Address already in use"))
        << logLines().back();
    // The next round then waits for lines of its own and cannot find those of this one.
    clearLog();
  }
}

}  // namespace
