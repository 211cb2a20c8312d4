// The daemon binary, started in a folder of its own.
#include <gtest/gtest.h>

#include "support/support.h"

#include <thread>

using namespace testing_support;

namespace {

size_t position(const std::string& text, const std::string& what) {
  size_t p = text.find(what);
  EXPECT_NE(p, std::string::npos) << "missing: " << what << "\n" << text;
  return p;
}

TEST(StartUp, WithoutConfigWritesDefaultsAndStaysUpWithoutADatabase) {
  TempDir dir;
  // Point the default database at a port where nothing listens.
  writeFile(dir.path() + "/config.json",
            R"({"database": {"host": "127.0.0.1", "port": "1", "user": "u", "password": "p", "dbname": "d", "sslmode": "disable"}, "max_workers": 2, "web_ui_port": ":0"})");
  DaemonProcess daemon(dir.path());
  ASSERT_TRUE(daemon.waitForOutput("[❌ FATAL DB ERROR] Η Βάση Δεδομένων δεν απαντάει! Έλεγξε IP/Κωδικό: ", 10))
      << daemon.output();
  std::string out = daemon.output();
  // The driver's two-line text is joined into the one line of the event.
  size_t fatal = position(out, "[❌ FATAL DB ERROR]");
  std::string line = out.substr(fatal, out.find('\n', fatal) - fatal);
  EXPECT_NE(line.find("Connection refused Is the server running on that host"), std::string::npos)
      << out;
  EXPECT_EQ(line.find('\t'), std::string::npos) << line;
  size_t loaded = position(out, "[🔧 SYSTEM] Configuration loaded.");
  size_t banner = position(out, "[🚀 SYSTEM] Lumivex Daemon Initialized | C&C Mode");
  EXPECT_LT(loaded, banner);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(daemon.running());
}

TEST(StartUp, MissingConfigLogsNotFoundBannerAndDatabaseLineInOrder) {
  TempDir dir;
  DaemonProcess daemon(dir.path());
  ASSERT_TRUE(daemon.waitForOutput("[❌ FATAL DB ERROR]", 10) ||
              daemon.waitForOutput("[✅ SYSTEM] Database connection successful.", 1))
      << daemon.output();
  std::string out = daemon.output();
  size_t missing = position(out, "[⚠️ SYSTEM] config.json not found. Creating default configuration.");
  size_t banner = position(out, "[🚀 SYSTEM] Lumivex Daemon Initialized | C&C Mode");
  size_t db = out.find("[❌ FATAL DB ERROR]");
  if (db == std::string::npos) db = position(out, "[✅ SYSTEM] Database connection successful.");
  EXPECT_LT(missing, banner);
  EXPECT_LT(banner, db);
  EXPECT_EQ(out.find("Configuration loaded."), std::string::npos);
  EXPECT_EQ(readFile(dir.path() + "/config.json"),
            readFile(std::string(ZV_SOURCE_DIR) + "/config.example.json"));
  EXPECT_TRUE(daemon.running());
}

TEST(StartUp, ScanOnStartCompletesAnEmptyCycleAgainstTheDatabase) {
  TempDir dir;
  DBConfig db = freshDatabase("zv_e2e_startup");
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
  size_t trigger = position(out, "[▶️ SYSTEM] ScanOnStart is enabled. Triggering immediate scan.");
  size_t cycle = position(out, "[🔄 SYSTEM] Initiating New Multi-Zone Scan Cycle...");
  EXPECT_LT(dbLine, trigger);
  EXPECT_LT(trigger, cycle);
  ASSERT_TRUE(daemon.waitForOutput("[🔄 SYSTEM] Updating PageRank scores...", 5));
}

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
  writeFile(dir.path() + "/config.json",
            configFor(db, R"("scan_on_start": true, "max_workers": 3, "zone_names": [], "web_ui_port": ":0")"));
  DaemonProcess daemon(dir.path(), {}, "zevodavu_no_crawl_thread");
  ASSERT_TRUE(daemon.waitForOutput("[✅ SYSTEM] Scan Cycle Complete!", 60)) << daemon.output();
  std::string out = daemon.output();
  size_t refused =
      position(out, "[❌ SYSTEM] Task crawl/2 could not start: Resource temporarily unavailable\n");
  size_t summary = position(out, "[❌ SYSTEM] Only 1 of 3 crawl workers started.\n");
  size_t trigger = position(out, "[▶️ SYSTEM] ScanOnStart is enabled. Triggering immediate scan.");
  EXPECT_LT(refused, summary);
  EXPECT_LT(summary, trigger);
  EXPECT_EQ(out.find("could not start", refused + 1), std::string::npos) << out;
  EXPECT_TRUE(daemon.running());
}

}  // namespace
