// URL cost per link: what a crawl worker pays for every link of every page
// (parse the href, resolve it against the page, write it back, canonical form).
//   build-bench/bench/bench_url [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/url.h"
#include "crawl/crawl.h"

namespace {

// A typical mix of hrefs on a community site's pages.
const std::vector<std::string> kLinks = {
    "/",
    "/index.html",
    "news.php?id=12&sid=9f8e7d6c5b4a&lang=el",
    "../wiki/Main_Page",
    "#top",
    "?page=3&sort=date",
    "http://node12.ovra/services/",
    "https://wiki.ovra/w/index.php?title=Nodes&action=edit",
    "mailto:admin@ovra.net",
    "javascript:void(0)",
    "/files/Some%20Document%20(v2).pdf",
    "//cdn.ovra/static/app.js?v=3",
    "/forum/viewtopic.php?f=2&t=1553&start=40#p8812",
    "/caf\xC3\xA9/men\xC3\xBC a b",
};

template <typename F>
double nanosPerCall(size_t rounds, F&& body) {
  auto start = std::chrono::steady_clock::now();
  for (size_t r = 0; r < rounds; ++r)
    for (const auto& link : kLinks) body(link);
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / double(rounds * kLinks.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  Url page = *parseUrl("http://www.node7.ovra/community/forum/index.php?sid=abc");
  size_t sink = 0;

  double parse = nanosPerCall(rounds, [&](const std::string& href) {
    auto url = parseUrl(href);
    sink += url ? url->path.size() : 0;
  });
  double resolve = nanosPerCall(rounds, [&](const std::string& href) {
    if (auto ref = parseUrl(href)) sink += page.resolve(*ref).str().size();
  });
  double canonical = nanosPerCall(rounds, [&](const std::string& href) {
    if (auto ref = parseUrl(href)) sink += cleanURLForDB(page.resolve(*ref).str()).size();
  });

  std::printf("links per round: %zu, rounds: %zu\n", kLinks.size(), rounds);
  std::printf("parseUrl                          %8.0f ns/link\n", parse);
  std::printf("parseUrl + resolve + str          %8.0f ns/link\n", resolve);
  std::printf("... + cleanURLForDB               %8.0f ns/link  (%.2f M links/s)\n", canonical,
              1e3 / canonical);
  return sink == 0;  // keeps the work from being optimised away
}
