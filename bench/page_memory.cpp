// What one hostile page costs to read: builds the page in memory, decodes and reads it
// as a crawl worker does (in THREADS workers at once, each its own copy), and prints
// the process's peak RSS with the sizes of what was kept, then the RSS once the page is
// freed and handed back (malloc_trim, as extraction does after a large page). One kind
// per run, so the peak is the pages' own. bench/page-memory runs every kind in rounds.
//   bench_page_memory KIND [MiB] [THREADS]
// KIND: p-x (<p>x repeated), title (one long title), links (<a href=/N>N</a>), long-links
// (five links of MiB/5 each), text (plain words), attrs (one tag, many attributes).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "page/page.h"

namespace {

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

std::string page(const std::string& kind, size_t bytes) {
  std::string p = "<html><head><title>t</title></head><body>";
  if (kind == "p-x") {
    while (p.size() < bytes) p += "<p>x";
  } else if (kind == "title") {
    p = "<html><head><title>";
    p.append(bytes, 'x');
    p += "</title></head><body>text</body>";
  } else if (kind == "links") {
    for (size_t i = 0; p.size() < bytes; ++i) p += "<a href=/" + std::to_string(i) + ">l</a>";
  } else if (kind == "long-links") {
    for (int i = 0; i < 5; ++i) p += "<a href=/" + std::string(bytes / 5, 'a') + ">l</a>";
  } else if (kind == "text") {
    while (p.size() < bytes) p += "word more words and more ";
  } else if (kind == "attrs") {
    p += "<div";
    for (size_t i = 0; p.size() < bytes; ++i) p += " a" + std::to_string(i);
    p += ">x";
  } else {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    std::exit(2);
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_page_memory KIND [MiB]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const double mib = argc > 2 ? std::atof(argv[2]) : 8;
  const std::string html = page(kind, static_cast<size_t>(mib * (1 << 20)));
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  const long before = statusKb("VmHWM:");
  const auto began = std::chrono::steady_clock::now();
  std::optional<PageFacts> facts;
  {
    std::vector<std::optional<PageFacts>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        std::string body = html;  // each worker has the body it fetched
        results[t] = readPageBody(body, "text/html");
      });
    for (auto& w : workers) w.join();
    facts = std::move(results[0]);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const long peak = statusKb("VmHWM:");
  size_t linkBytes = 0;
  if (facts)
    for (const auto& l : facts->links) linkBytes += l.size();
  const long rssKept = statusKb("VmRSS:");
  malloc_trim(0);
  std::printf(
      "kind=%s threads=%d html_bytes=%zu seconds=%.3f hwm_before_kb=%ld hwm_kb=%ld "
      "page_cost_kb=%ld "
      "cost_per_html_byte=%.1f rss_after_kb=%ld rss_after_trim_kb=%ld title_bytes=%zu "
      "text_bytes=%zu links=%zu link_bytes=%zu nodes=%zu tree_bytes=%zu\n",
      kind.c_str(), threads, html.size(), seconds, before, peak, peak - before,
      (peak - before) * 1024.0 / static_cast<double>(html.size()), rssKept, statusKb("VmRSS:"),
      facts ? facts->title.size() : 0, facts ? facts->bodyText.size() : 0,
      facts ? facts->links.size() : 0, linkBytes, facts ? facts->nodes : 0,
      facts ? facts->treeBytes : 0);
  return 0;
}
