// The database's own rate for the statements the crawl issues per stored page, driven
// by bench/crawl: CONNECTIONS threads, each with a connection of the daemon's
// Pool, store "pages" for SECONDS seconds: per page IMAGES media inserts, one page
// upsert with TEXT_BYTES of text and LINKS link inserts (fractional counts are spread
// over the pages), the same prepared statements with the same parameters as the crawl,
// sent as the crawl sends them: the images with the page row in one batch, then the
// links, each statement that needs its answer closing a batch.
//   bench_crawl_db CONNINFO CONNECTIONS SECONDS RECORD_ID TEXT_BYTES IMAGES LINKS OTHER
// OTHER: further statements per page (the crawl's record upserts for other hosts),
// issued as kUpsertScrapedRecord.
// Prints statements_per_s=<n> pages_per_s=<n>.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "store/batch.h"
#include "store/store.h"

namespace {

struct Mix {
  int64_t recordId;
  int64_t discoveredZone;
  std::string text;
  double images, links, other;
};

// How many of a statement page `i` issues so that pages 0..i together issue
// round(perPage * (i + 1)).
int64_t countFor(double perPage, int64_t i) {
  return std::llround(perPage * static_cast<double>(i + 1)) -
         std::llround(perPage * static_cast<double>(i));
}

int64_t storePage(const Mix& mix, int thread, int64_t i) {
  const std::string url =
      "http://bound" + std::to_string(thread) + ".ovra/p" + std::to_string(i) + ".html";
  int64_t statements = 0;
  StatementBatch batch(*dbGlobal);
  for (int64_t k = countFor(mix.images, i); k > 0; --k, ++statements)
    batch.exec(sql::kInsertMedia, {url, url + "/img" + std::to_string(k) + ".png", "picture"});
  batch.exec(sql::kUpsertPage,
             {mix.recordId, url, int64_t{200}, "Title of the page", true, mix.text});
  ++statements;
  batch.run();
  for (int64_t k = countFor(mix.links, i); k > 0; --k, ++statements)
    batch.exec(sql::kInsertLink, {url, url + "/link" + std::to_string(k) + ".html"});
  for (int64_t k = countFor(mix.other, i); k > 0; --k, ++statements)
    (void)batch.queryId(sql::kUpsertScrapedRecord,
                        {mix.discoveredZone, "bound" + std::to_string(thread) + ".ovra"});
  return statements;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: bench_crawl_db CONNINFO CONNECTIONS SECONDS RECORD_ID TEXT_BYTES IMAGES "
                 "LINKS OTHER\n");
    return 2;
  }
  auto pool = Pool::open(argv[1]);
  if (!pool) {
    std::fprintf(stderr, "bench_crawl_db: %s\n", pool.error().c_str());
    return 1;
  }
  dbGlobal = std::move(*pool);
  const int connections = std::stoi(argv[2]);
  const double seconds = std::stod(argv[3]);
  Mix mix{std::stoll(argv[4]), 0, "", std::stod(argv[6]), std::stod(argv[7]), std::stod(argv[8])};
  while (mix.text.size() < std::stoul(argv[5])) mix.text += "words of an ordinary page of text ";
  mix.discoveredZone = dbGlobal->queryId(sql::kUpsertDiscoveredZone).valueOr(0);
  dbGlobal->setMaxOpenConns(connections);
  dbGlobal->setMaxIdleConns(connections);

  std::atomic<int64_t> statements{0}, pages{0};
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t)
    threads.emplace_back([&, t] {
      int64_t i = 0;
      for (; Clock::now() < end; ++i) statements += storePage(mix, t, i);
      pages += i;
    });
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("statements_per_s=%.0f pages_per_s=%.1f\n", statements / elapsed, pages / elapsed);
  return 0;
}
