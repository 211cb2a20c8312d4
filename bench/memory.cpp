// Memory held by the crawl state at its limits: a full crawl queue (300,000 jobs) and
// 1,000,000 URLs taken in one cycle. Prints the resident set before and after, and the
// peak.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/run_state.h"

namespace {

long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  return -1;
}

// A URL of the length and shape the crawler sees on a community network.
std::string pageURL(long i) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "http://host%ld.athens.ovra/section-%ld/article-%ld.html", i % 500,
                i % 37, i);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  long jobs = argc > 1 ? std::atol(argv[1]) : 300000;
  long urls = argc > 2 ? std::atol(argv[2]) : 1000000;

  long before = statusKB("VmRSS:");
  for (long i = 0; i < urls; i++) visitedWeb.insertIfAbsent(pageURL(i));
  long afterVisited = statusKB("VmRSS:");
  for (long i = 0; i < jobs; i++) {
    SpiderJob job{i, pageURL(urls + i), "host" + std::to_string(i % 500) + ".athens.ovra", 3};
    if (!spiderQueue.tryPut(job)) {
      std::fprintf(stderr, "queue full after %ld jobs\n", i);
      return 1;
    }
  }
  long afterQueue = statusKB("VmRSS:");

  std::printf("%-28s %10s\n", "state", "RSS MB");
  std::printf("%-28s %10.1f\n", "empty", before / 1024.0);
  std::printf("%-28s %10.1f\n", "visitedWeb", afterVisited / 1024.0);
  std::printf("%-28s %10.1f\n", "visitedWeb + spiderQueue", afterQueue / 1024.0);
  std::printf("urls=%zu jobs=%zu\n", visitedWeb.size(), spiderQueue.size());
  std::printf("peak_rss_mb=%.1f\n", statusKB("VmHWM:") / 1024.0);
  return 0;
}
