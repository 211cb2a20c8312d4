// The search index's update after pages change, driven by bench/search: opens
// the index the daemon built (the daemon is stopped first: one writer at a time), waits
// until it is ready, hands the writer the URLs in URLS_FILE (one a line, pages changed
// in the database) the way the crawl and the classification do, and times until all
// of them are indexed and committed. Then searches WORD (a word only the changed pages
// hold) and counts the pages found, so an update that did not take shows.
//   bench_search_update CONNINFO INDEX_PATH URLS_FILE WORD
// Prints update_s=<seconds> found=<pages found by WORD>.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "search/search.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_search_update CONNINFO INDEX_PATH URLS_FILE WORD\n");
    return 2;
  }
  auto pool = Pool::open(argv[1]);
  if (!pool) {
    std::fprintf(stderr, "bench_search_update: %s\n", pool.error().c_str());
    return 1;
  }
  std::vector<std::string> urls;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) urls.push_back(line);

  search::start(argv[2], **pool);
  // Opening a built index signals no waiter, so readiness is polled.
  const auto openBy = Clock::now() + std::chrono::minutes(30);
  while (!search::progress().ready) {
    if (Clock::now() > openBy) {
      std::fprintf(stderr, "bench_search_update: the index was not ready within 30 minutes\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto start = Clock::now();
  for (const auto& url : urls) search::pageChanged(url);
  if (!search::waitUntilIndexed(std::chrono::minutes(30))) {
    std::fprintf(stderr,
                 "bench_search_update: the changed pages were not indexed within 30 minutes\n");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Past the exact count the total is an estimate: the hits themselves are counted.
  search::Query query;
  query.words = {argv[4]};
  query.size = static_cast<int>(2 * urls.size());
  const search::Found found = search::find(query);
  search::stop();
  std::printf("update_s=%.3f found=%zu\n", seconds, found.hits.size());
  return 0;
}
