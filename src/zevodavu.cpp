// zevodavu: indexes the hosts and web sites of a community wireless network.
//
// main() brings the daemon up in one fixed order and then waits for SIGTERM or SIGINT.
// Either commits what the search index's writer holds and ends the process, within
// 5 s; everything else the daemon holds is memory, and the stored pages the index had
// not committed are caught up at the next start. Other signals keep their default.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "classify/classify.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/scheduling.h"
#include "core/tasks.h"
#include "crawl/crawl.h"
#include "dns/dns.h"
#include "explore/explore.h"
#include "panel/panel.h"
#include "scan/scan.h"
#include "search/search.h"
#include "store/schema.h"
#include "store/store.h"

namespace {

constexpr int kCrawlNiceSteps = 5;

// The crawl's and the panel's sockets together can pass the usual soft limit of 1,024
// open files; the hard limit is what the operator allows.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The daemon never changes the schema; zevodavu-schema does (the systemd unit runs it
// before every start). One line says so when it has not.
void warnOfOlderSchema(Pool& pool) {
  auto missing = schema::missingVersions(pool);
  if (!missing || missing->empty()) return;
  logMsg(
      "[⚠️ SYSTEM] The database schema is older than this daemon (migrations %s not "
      "applied): run zevodavu-schema upgrade.",
      schema::versionList(*missing).c_str());
}

// SIGTERM and SIGINT, blocked in every thread (each inherits the mask of main, which
// blocks them first) and taken by stopOnSignal alone.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The index's commit on the way out is given this long; a stop manager's own limit is
// longer (systemd's is 90 s, and 5 s is what the daemon promises).
constexpr auto kStopLimit = std::chrono::milliseconds(4500);

[[noreturn]] void stopOnSignal() {
  const sigset_t set = stopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  logMsg("[🛑 SYSTEM] %s received: committing the search index, then stopping.",
         signal == SIGINT ? "SIGINT" : "SIGTERM");
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Never destroyed: the thread may still run when the process ends.
  auto* stopped = new Done;
  bool committed = false;
  try {
    std::thread([stopped] {
      search::stop();
      std::lock_guard lock(stopped->mu);
      stopped->done = true;
      stopped->cv.notify_all();
    }).detach();
    std::unique_lock lock(stopped->mu);
    committed = stopped->cv.wait_for(lock, kStopLimit, [&] { return stopped->done; });
  } catch (const std::system_error&) {
    // No thread to spare: the pages are caught up at the next start.
  }
  if (committed)
    logMsg("[🛑 SYSTEM] Search index committed. Stopped.");
  else
    logMsg(
        "[⚠️ SYSTEM] The search index did not commit in time; stopped without it (the next "
        "start "
        "catches up).");
  _exit(0);
}

}  // namespace

int main() {
  {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  raiseOpenFilesLimit();
  loadConfig();
  logMsg("[🚀 SYSTEM] Lumivex Daemon Initialized | C&C Mode");

  const std::string connString = cfg.read()->Database.GetConnString();
  auto pool = Pool::open(connString);
  if (!pool) {
    std::string line =
        localDateTime() + " [❌ FATAL] Database connection string failed:" + pool.error() + "\n";
    fputs(line.c_str(), stderr);
    waitForStandardOutput();
    return 1;
  }
  dbGlobal = std::move(*pool);
  if (auto ping = dbGlobal->ping(); !ping) {
    logMsg("[❌ FATAL DB ERROR] Η Βάση Δεδομένων δεν απαντάει! Έλεγξε IP/Κωδικό: %s",
           ping.error().c_str());
  } else {
    logMsg("[✅ SYSTEM] Database connection successful.");
    warnOfOlderSchema(*dbGlobal);
  }
  dbGlobal->setMaxOpenConns(150);
  dbGlobal->setMaxIdleConns(75);
  explore::open(connString);
  // The search index opens (or is rebuilt) in the background; searches answer 503 until
  // it can be read.
  search::start(search::defaultIndexPath(), *dbGlobal);

  // Everything a request can reach is wired before the panel listens: a scan forced
  // the moment it answers must find the cycle's tasks, and the stats a next run time.
  setCycleTasks(
      {[](const std::string& zone, const std::string& server) { fetchAndStoreDNS(zone, server); },
       processSubmittedURLs});
  calcNextRun();
  startTask("webui", startWebUI);

  int64_t workers;
  bool scanOnStart;
  {
    const auto live = cfg.read();
    workers = live->MaxWorkers;
    scanOnStart = live->ScanOnStart;
  }
  // A task that cannot get a thread is logged by startTask and start-up goes on, so a
  // thread limit leaves a smaller daemon rather than none. The first crawl worker
  // refused ends that loop: the system is out of threads, and a line per worker
  // would only repeat it. The workers run at a nice value five above the rest: when the
  // cores are busy, the database, the panel and the machine's other services (its DNS
  // servers) go first, and the crawl takes what they leave.
  for (int64_t i = 0; i < workers; ++i) {
    if (!startTask("crawl/" + std::to_string(i + 1), [] {
          (void)lowerPriority(kCrawlNiceSteps);
          spiderWorker();
        })) {
      logMsg("[❌ SYSTEM] Only %lld of %lld crawl workers started.", static_cast<long long>(i),
             static_cast<long long>(workers));
      break;
    }
  }
  for (int i = 0; i < 4; ++i) startTask("ai/" + std::to_string(i + 1), [] { aiWorker(); });

  startTask("scheduler", [] { schedulerLoop(); });
  startTask("watchdog", [] { watchdogLoop(); });

  if (scanOnStart) {
    logMsg("[▶️ SYSTEM] ScanOnStart is enabled. Triggering immediate scan.");
    triggerScan();
  }
  stopOnSignal();
}
