// zevodavu: indexes the hosts and web sites of a community wireless network.
//
// main() brings the daemon up in one fixed order and then blocks forever; the
// process runs until it is killed.
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "classify/classify.h"
#include "core/core.h"
#include "crawl/crawl.h"
#include "dns/dns.h"
#include "explore/explore.h"
#include "panel/panel.h"
#include "scan/scan.h"
#include "store/store.h"

namespace {

void startLongLived(std::string name, void (*body)()) {
  std::thread([name, body] {
    nameThisThread(name);
    body();
  }).detach();
}

}  // namespace

int main() {
  loadConfig();
  logMsg("[🚀 SYSTEM] Lumivex Daemon Initialized | C&C Mode");

  // No other task exists yet, so the database settings are read without the lock.
  std::string error;
  dbGlobal = Pool::open(cfg.Database.GetConnString(), error);
  if (!dbGlobal) {
    std::string line =
        localDateTime() + " [❌ FATAL] Database connection string failed:" + error + "\n";
    fputs(line.c_str(), stderr);
    return 1;
  }
  if (std::string pingError = dbGlobal->ping(); !pingError.empty()) {
    logMsg("[❌ FATAL DB ERROR] Η Βάση Δεδομένων δεν απαντάει! Έλεγξε IP/Κωδικό: %s",
           pingError.c_str());
  } else {
    logMsg("[✅ SYSTEM] Database connection successful.");
  }
  dbGlobal->setMaxOpenConns(150);
  dbGlobal->setMaxIdleConns(75);
  explore::open(cfg.Database.GetConnString());

  startLongLived("webui", startWebUI);

  int64_t workers;
  bool scanOnStart;
  {
    std::shared_lock lock(cfgMutex);
    workers = cfg.MaxWorkers;
    scanOnStart = cfg.ScanOnStart;
  }
  for (int64_t i = 0; i < workers; ++i)
    startLongLived("crawl/" + std::to_string(i + 1), [] { spiderWorker(); });
  for (int i = 0; i < 4; ++i) startLongLived("ai/" + std::to_string(i + 1), [] { aiWorker(); });

  setCycleTasks({fetchAndStoreDNS, processSubmittedURLs});
  calcNextRun();
  startLongLived("scheduler", [] { schedulerLoop(); });
  startLongLived("watchdog", [] { watchdogLoop(); });

  if (scanOnStart) {
    logMsg("[▶️ SYSTEM] ScanOnStart is enabled. Triggering immediate scan.");
    triggerScan();
  }
  for (;;) pause();
}
