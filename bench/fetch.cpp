// Fetch rate of the crawl workers: every URL of a list becomes a depth-0 crawl job,
// N workers take them through the whole job path (canonical URL, de-duplication,
// skip list, budget, fetch, outcome) and hand each page to an extraction stage that
// does nothing. Prints pages per second and CPU milliseconds per page.
//   bench_fetch URL_LIST [WORKERS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/run_state.h"
#include "crawl/page_context.h"

namespace {

std::atomic<int64_t> pagesHandedOff{0};

void countPage(PageContext& page) {
  if (page.bodyError.empty() && !page.body.empty()) pagesHandedOff.fetch_add(1);
}

double cpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_fetch URL_LIST [WORKERS]\n";
    return 2;
  }
  const int workers = argc > 2 ? std::atoi(argv[2]) : 60;
  std::vector<std::string> urls;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) urls.push_back(line);

  setLogFilePathForTesting("/dev/null");
  {
    auto live = cfg.write();
    live->MaxDepth = 5;
    live->MaxPagesPerHost = static_cast<int64_t>(urls.size()) + 1;
  }
  setPageHandoff(countPage);

  const double cpuBefore = cpuMilliseconds();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& url : urls) {
    spiderPending.fetch_add(1);
    spiderQueue.put(SpiderJob{1, url, "127.0.0.1", 0});
  }
  std::atomic<int64_t> jobsLeft{static_cast<int64_t>(urls.size())};
  std::vector<std::thread> pool;
  for (int i = 0; i < workers; ++i)
    pool.emplace_back([&] {
      while (jobsLeft.fetch_sub(1) > 0) spiderStep(spiderQueue.take());
    });
  for (auto& t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuMilliseconds() - cpuBefore;

  const int64_t pages = pagesHandedOff.load();
  std::printf(
      "zevodavu: pages=%lld seconds=%.3f pages_per_s=%.0f cpu_ms_per_page=%.3f failed=%lld\n",
      static_cast<long long>(pages), seconds, pages / seconds, cpu / std::max<int64_t>(pages, 1),
      static_cast<long long>(sitesOffline.load() + sitesSkipped.load()));
  return pages == static_cast<int64_t>(urls.size()) ? 0 : 1;
}
