// Harvest benchmark, driven by bench/harvest: one zone harvest through
// fetchAndStoreDNS into a fresh database, the crawl queue drained by a consumer that
// only counts, then the database's own rate for the same upsert from one connection
// (the harvest stores its records one after the other, on one connection at a time).
//   bench_harvest CONNINFO SERVER ZONE
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/clock.h"
#include "core/run_state.h"
#include "dns/dns.h"
#include "store/store.h"

namespace {

using Seconds = std::chrono::duration<double>;

int64_t countRows(const char* table) {
  auto rows = dbGlobal->query(table);
  if (!rows || rows->empty() || !(*rows)[0][0]) return -1;
  return std::stoll(*(*rows)[0][0]);
}

// Seconds from the harvest's start until every unit of work has ended.
double timeHarvest(const std::string& zone, const std::string& server, int64_t& jobs) {
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    while (!done) {
      while (spiderQueue.size() > 0) {
        spiderQueue.take();
        ++jobs;
        spiderPending.fetch_sub(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto t0 = Clock::now();
  spiderPending.fetch_add(1);
  fetchAndStoreDNS(zone, server);
  while (spiderPending.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double seconds = Seconds(Clock::now() - t0).count();
  done = true;
  consumer.join();
  return seconds;
}

// The same upsert, `n` new rows, from one connection.
double upsertRate(int64_t n, const std::string& round) {
  auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    std::string host = "h" + std::to_string(i) + "." + round + ".upsert.bench.";
    (void)dbGlobal->queryId(sql::kUpsertRecord, {int64_t{0}, host, "A", "127.0.0.1"});
  }
  return n / Seconds(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CONNINFO SERVER ZONE\n", argv[0]);
    return 2;
  }
  auto pool = Pool::open(argv[1]);
  auto ping = pool ? (*pool)->ping() : Result<void>(fail(pool.error()));
  if (!ping) {
    std::fprintf(stderr, "cannot reach the database: %s\n", ping.error().c_str());
    return 1;
  }
  dbGlobal = std::move(*pool);
  dbGlobal->setMaxOpenConns(150);
  dbGlobal->setMaxIdleConns(75);

  // The machine is shared: the upsert limit is taken before and after the harvest and
  // averaged, so a burst of other load does not favour either side.
  const int64_t probe = 20000;
  double before = upsertRate(probe, "before");
  int64_t jobs = 0;
  double seconds = timeHarvest(argv[3], argv[2], jobs);
  int64_t rows = countRows("SELECT count(*) FROM dns_records") - probe;
  double harvestRate = rows / seconds;
  std::printf("harvest: %lld rows stored, %lld crawl jobs, %.2f s, %.0f rows/s\n",
              static_cast<long long>(rows), static_cast<long long>(jobs), seconds, harvestRate);

  double limit = (before + upsertRate(probe, "after")) / 2;
  std::printf("upsert limit (same statement, 1 connection, 2 x %lld rows): %.0f rows/s\n",
              static_cast<long long>(probe), limit);
  std::printf("harvest rate: %.0f rows/s = %.0f%% of the upsert limit\n", harvestRate,
              100.0 * harvestRate / limit);
  return 0;
}
