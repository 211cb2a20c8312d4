// The daemon binary, started in a folder of its own.
#include <gtest/gtest.h>

#include "support/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace testing_support;

namespace {

// A missing text fails the test here without ending it, and npos is returned. As npos is the
// largest size_t, a missing left side also fails a later EXPECT_LT; a missing right side shows
// only through this failure.
size_t position(const std::string& text, const std::string& what) {
  size_t p = text.find(what);
  EXPECT_NE(p, std::string::npos) << "missing: " << what << "\n" << text;
  return p;
}

// The config file is written before the daemon starts, so this run takes the path that logs
// "Configuration loaded."; only the database is out of reach.
TEST(StartUp, WithoutConfigWritesDefaultsAndStaysUpWithoutADatabase) {
  TempDir dir;
  // Point the default database at a port where nothing listens.
  writeFile(
      dir.path() + "/config.json",
      R"({"database": {"host": "127.0.0.1", "port": "1", "user": "u", "password": "p", "dbname": "d", "sslmode": "disable"}, "max_workers": 2, "web_ui_port": ":0"})");
  DaemonProcess daemon(dir.path());
  ASSERT_TRUE(daemon.waitForOutput(
      "[❌ FATAL DB ERROR] Η Βάση Δεδομένων δεν απαντάει! Έλεγξε IP/Κωδικό: ", 10))
      << daemon.output();
  // One snapshot: the offsets compared below are valid only within the same string.
  std::string out = daemon.output();
  // The driver's two-line text is joined into the one line of the event.
  size_t fatal = position(out, "[❌ FATAL DB ERROR]");
  // If the line has no newline yet, npos - fatal is still more than what is left, and substr
  // simply stops at the end of the text.
  std::string line = out.substr(fatal, out.find('\n', fatal) - fatal);
  EXPECT_NE(line.find("Connection refused Is the server running on that host"), std::string::npos)
      << out;
  // libpq starts the second line of its text with a tab, so replacing the newline alone would
  // leave one here.
  EXPECT_EQ(line.find('\t'), std::string::npos) << line;
  size_t loaded = position(out, "[🔧 SYSTEM] Configuration loaded.");
  size_t banner = position(out, "[🚀 SYSTEM] Lumivex Daemon Initialized | C&C Mode");
  EXPECT_LT(loaded, banner);
  // A daemon that quits on the database error needs a moment to do so; asked at once, it could
  // still count as running.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(daemon.running());
}

TEST(StartUp, MissingConfigLogsNotFoundBannerAndDatabaseLineInOrder) {
  TempDir dir;
  DaemonProcess daemon(dir.path());
  // The default config names a database that may or may not answer on this machine, so either line
  // will do. The second wait starts only after the first has given up, which is why it can be
  // short.
  ASSERT_TRUE(daemon.waitForOutput("[❌ FATAL DB ERROR]", 10) ||
              daemon.waitForOutput("[✅ SYSTEM] Database connection successful.", 1))
      << daemon.output();
  std::string out = daemon.output();
  size_t missing =
      position(out, "[⚠️ SYSTEM] config.json not found. Creating default configuration.");
  size_t banner = position(out, "[🚀 SYSTEM] Lumivex Daemon Initialized | C&C Mode");
  // Plain find, because this line may rightly be absent; position() is kept for the fallback, so a
  // failure is recorded only when both lines are missing.
  size_t db = out.find("[❌ FATAL DB ERROR]");
  if (db == std::string::npos) db = position(out, "[✅ SYSTEM] Database connection successful.");
  EXPECT_LT(missing, banner);
  EXPECT_LT(banner, db);
  EXPECT_EQ(out.find("Configuration loaded."), std::string::npos);
  // The file written by the daemon must equal the example byte for byte: a change to the defaults
  // has to be made in both places.
  EXPECT_EQ(readFile(dir.path() + "/config.json"),
            readFile(std::string(ZV_SOURCE_DIR) + "/config.example.json"));
  EXPECT_TRUE(daemon.running());
}

TEST(StartUp, ScanOnStartCompletesAnEmptyCycleAgainstTheDatabase) {
  TempDir dir;
  DBConfig db = freshDatabase("zv_e2e_startup");
  // With no zone names the cycle has nothing to harvest and soon reaches its end.
  writeFile(dir.path() + "/config.json",
            "{\"database\": {\"host\": \"" + db.Host + "\", \"port\": \"" + db.Port +
                "\", \"user\": \"" + db.User + "\", \"password\": \"" + db.Password +
                "\", \"dbname\": \"" + db.DBName +
                "\", \"sslmode\": \"disable\"}, \"scan_on_start\": true, \"max_workers\": 1, "
                "\"zone_names\": [], \"web_ui_port\": \":0\", \"schedule_hours\": 12}");
  DaemonProcess daemon(dir.path());
  ASSERT_TRUE(daemon.waitForOutput("[✅ SYSTEM] Scan Cycle Complete!", 30)) << daemon.output();
  std::string out = daemon.output();
  size_t dbLine = position(out, "[✅ SYSTEM] Database connection successful.");
  size_t trigger =
      position(out, "[▶️ SYSTEM] ScanOnStart is enabled. Triggering immediate scan.");
  size_t cycle = position(out, "[🔄 SYSTEM] Initiating New Multi-Zone Scan Cycle...");
  EXPECT_LT(dbLine, trigger);
  EXPECT_LT(trigger, cycle);
  // Waited for on its own, since the snapshot above may have been taken before this line came out.
  ASSERT_TRUE(daemon.waitForOutput("[🔄 SYSTEM] Updating PageRank scores...", 5));
}

// The values are pasted in without JSON escaping, so they must not contain quotes or backslashes.
// The rest is a list of members without braces and must not be empty, because a comma precedes it.
std::string configFor(const DBConfig& db, const std::string& rest) {
  return "{\"database\": {\"host\": \"" + db.Host + "\", \"port\": \"" + db.Port +
         "\", \"user\": \"" + db.User + "\", \"password\": \"" + db.Password +
         "\", \"dbname\": \"" + db.DBName + "\", \"sslmode\": \"disable\"}, " + rest + "}";
}

// The second of three crawl workers gets no thread: start-up logs it, starts the rest
// and runs the first scan to its end.
TEST(StartUp, AWorkerWithoutAThreadIsLoggedAndTheRestStarts) {
  TempDir dir;
  DBConfig db = freshDatabase("zv_e2e_startup_threads");
  writeFile(
      dir.path() + "/config.json",
      configFor(
          db, R"("scan_on_start": true, "max_workers": 3, "zone_names": [], "web_ui_port": ":0")"));
  // The third argument picks the copy of the daemon in which the start of crawl/2 is made to fail.
  DaemonProcess daemon(dir.path(), {}, "zevodavu_no_crawl_thread");
  ASSERT_TRUE(daemon.waitForOutput("[✅ SYSTEM] Scan Cycle Complete!", 60)) << daemon.output();
  std::string out = daemon.output();
  // The text is the system's message for EAGAIN, the error thread creation gives at the thread
  // limit.
  size_t refused =
      position(out, "[❌ SYSTEM] Task crawl/2 could not start: Resource temporarily unavailable\n");
  // The count is 1 and not 2: after crawl/2 is refused, the third worker is not counted as started
  // either.
  size_t summary = position(out, "[❌ SYSTEM] Only 1 of 3 crawl workers started.\n");
  size_t trigger =
      position(out, "[▶️ SYSTEM] ScanOnStart is enabled. Triggering immediate scan.");
  EXPECT_LT(refused, summary);
  EXPECT_LT(summary, trigger);
  // Searching from the summary on shows that no later task of the start-up was refused.
  EXPECT_EQ(out.find("could not start", summary), std::string::npos) << out;
  EXPECT_TRUE(daemon.running());
}

// Processes that keep the CPUs busy while they live; stopped by their PIDs.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      // The child spins inside the constructor and so never runs the rest of the test.
      pid_t pid = fork();
      if (pid == 0)
        for (;;) {
        }
      // A failed fork gives -1, which must not be stored: kill(-1) would signal every process this
      // user may signal.
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise remain as a zombie until the test program
      // ends.
      waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

// Sends one request on a new connection; the status line of the reply, or "" when
// nothing listens yet.
std::string request(int port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
  // would end the test program. A failed or partial send leaves the reply empty.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buf[512];
    // Reads until the peer closes, so the request has to ask for "Connection: close".
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// A scan forced the moment the panel first answers, on a loaded machine, must be a
// real cycle: the panel may only listen once everything a request reaches is wired.
// A thousand crawl workers make start-up long enough that a panel listening before
// the cycle is wired is caught every time, not once in a while.
TEST(StartUp, AScanForcedTheMomentThePanelAnswersHarvests) {
  TempDir dir;
  DBConfig db = freshDatabase("zv_e2e_startup_force");
  // The port is chosen beforehand because the loop below must know it before the daemon listens.
  int port = freePort();
  writeFile(dir.path() + "/config.json",
            configFor(db, R"("zone_names": ["mesh.test"], "start_servers": ["127.0.0.2"], )"
                          R"("max_workers": 1000, "schedule_hours": 12, )"
                          R"("web_ui_port": "127.0.0.1:)" +
                              std::to_string(port) + "\""));
  // Declared before the daemon, so the load is there from its first moment and is removed only
  // after it.
  BusyLoops load(2);
  DaemonProcess daemon(dir.path());
  const std::string force =
      "POST /api/scan/force HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  std::string status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // No pause between tries, so that a request lands as soon as the panel listens. The first
  // non-empty status ends the loop whatever it says: an error reply fails the test and is not
  // retried.
  while ((status = request(port, force)).empty() && std::chrono::steady_clock::now() < deadline &&
         daemon.running()) {
  }
  ASSERT_EQ(status, "HTTP/1.1 200 OK") << daemon.output();
  ASSERT_TRUE(daemon.waitForOutput("[✅ SYSTEM] Scan Cycle Complete!", 180)) << daemon.output();
  // Only mesh.test is configured, so sub.mesh.test can be there only if the cycle found it.
  EXPECT_EQ(queryValue(db, "SELECT string_agg(zone_name, ',' ORDER BY zone_name) FROM zones"),
            "mesh.test,sub.mesh.test")
      << "the cycle harvested nothing (is NSD up on 127.0.0.2? tools/test-services start STATE)\n"
      << daemon.output();
  EXPECT_NE(queryValue(db, "SELECT count(*) FROM dns_records"), "0");
}

}  // namespace
