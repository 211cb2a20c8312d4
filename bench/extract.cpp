// Page extraction speed: decode + parse + extract over a corpus of generated pages,
// next to gumbo's own parse rate over the same pages, in one run. The database step is
// left out by calling the extraction functions the crawl worker calls, minus storage.
//   bench_extract [typical-pages] [greek-pages] [hostile-depth]
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "page/encoding.h"
#include "page/page.h"

namespace {

using Seconds = std::chrono::duration<double>;

struct Page {
  std::string name;
  std::string contentType;
  std::string body;  // as received
};

const char* const kWords[] = {"node",   "network",   "wireless", "antenna", "router",
                              "link",   "community", "ovra",     "mesh",    "signal",
                              "tower",  "backbone",  "peer",     "service", "forum",
                              "status", "traffic",   "graph",    "member",  "access"};
// Greek words in windows-1253: "κόμβος", "δίκτυο", "κεραία", "σύνδεση", "κοινότητα".
const char* const kGreek1253[] = {"\xEA\xFC\xEC\xE2\xEF\xF2", "\xE4\xDF\xEA\xF4\xF5\xEF",
                                  "\xEA\xE5\xF1\xE1\xDF\xE1", "\xF3\xFD\xED\xE4\xE5\xF3\xE7",
                                  "\xEA\xEF\xE9\xED\xFC\xF4\xE7\xF4\xE1"};

// A page of about `size` bytes shaped like a small community site: head with scripts
// and styles, navigation, paragraphs with links and images, a table, a footer.
std::string typicalPage(std::mt19937& rng, size_t size, bool greek) {
  auto word = [&] {
    return greek && rng() % 2 ? std::string(kGreek1253[rng() % 5])
                              : std::string(kWords[rng() % 20]);
  };
  std::string p = "<!DOCTYPE html><html><head>";
  p += greek ? "<meta charset=\"windows-1253\">" : "<meta charset=\"utf-8\">";
  p += "<title>Node " + word() + " " + std::to_string(rng() % 1000) + "</title>";
  p += "<meta name=\"description\" content=\"A " + word() + " page\">";
  p += "<style>body{font-family:sans-serif}.nav a{margin:4px}</style>";
  p += "<script>var stats = {up: 1, links: [1,2,3]}; function f(a){return "
       "a<2&&a>0;}</script></head><body>";
  p += "<header><h1>" + word() + "</h1></header><nav class=\"nav\">";
  for (int i = 0; i < 15; ++i)
    p += "<a href=\"/section/" + std::to_string(i) + "\">" + word() + "</a> ";
  p += "</nav><main>";
  int n = 0;
  while (p.size() < size) {
    p += "<div class=\"post\"><h2>" + word() + " " + word() + "</h2><p>";
    for (int i = 0; i < 60; ++i) {
      p += word();
      p += i % 13 == 12 ? ". " : " ";
      if (i % 20 == 7)
        p += "<a href=\"/page/" + std::to_string(++n) + "?sid=" + std::to_string(rng() % 99) +
             "\">" + word() + "</a> ";
      if (i % 30 == 11)
        p += "<img src=\"/img/" + std::to_string(n) + ".png\" alt=\"" + word() + "\"> ";
      if (i % 25 == 3) p += "<b>" + word() + "</b>&nbsp;";
    }
    p += "</p><table><tr><td>" + word() + "</td><td>" + std::to_string(rng() % 100) +
         " ms</td></tr></table></div>\n";
  }
  p += "</main><footer>&copy; community network</footer></body></html>";
  return p;
}

std::vector<Page> corpus(int typical, int greek, int hostileDepth) {
  std::mt19937 rng(42);
  std::vector<Page> pages;
  for (int i = 0; i < typical; ++i)
    pages.push_back({"typical", "text/html; charset=utf-8", typicalPage(rng, 100 * 1024, false)});
  for (int i = 0; i < greek; ++i)
    pages.push_back({"greek", "text/html", typicalPage(rng, 100 * 1024, true)});
  if (hostileDepth > 0) {
    std::string deep = "<html><body>";
    for (int i = 0; i < hostileDepth; ++i) deep += "<div>";
    deep += "bottom";
    pages.push_back({"hostile", "text/html", deep});
  }
  return pages;
}

template <typename F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

double parseOnly(const std::string& utf8) {
  return timed([&] {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, utf8.data(), utf8.size());
    gumbo_destroy_output(&options, out);
  });
}

size_t sink = 0;  // keeps the work from being optimised away

double extractOnly(const Page& page) {
  return timed([&] {
    const std::optional<PageFacts> facts = readPageBody(page.body, page.contentType);
    if (!facts) return;
    sink += isAlive(*facts) + previewOf(facts->bodyText).size() + facts->links.size() +
            facts->images.size();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int typical = argc > 1 ? std::atoi(argv[1]) : 40;
  const int greek = argc > 2 ? std::atoi(argv[2]) : 10;
  const int hostileDepth = argc > 3 ? std::atoi(argv[3]) : 100000;
  const int rounds = 3;

  const std::vector<Page> pages = corpus(typical, greek, hostileDepth);
  std::vector<std::string> decoded;
  double regularMb = 0;
  for (const Page& p : pages) {
    decoded.push_back(decodeToUTF8(p.body, p.contentType));
    if (p.name != "hostile") regularMb += p.body.size() / 1e6;
  }
  std::printf(
      "corpus: %d typical + %d greek (windows-1253) pages of ~100 KB, %.1f MB; hostile page %d "
      "levels deep\n",
      typical, greek, regularMb, hostileDepth);

  // Best of a few rounds over the regular pages; the hostile page once, on its own line.
  double parse = 1e9, extract = 1e9;
  for (int r = 0; r < rounds; ++r) {
    double p = 0, e = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].name == "hostile") continue;
      p += parseOnly(decoded[i]);
      e += extractOnly(pages[i]);
    }
    parse = std::min(parse, p);
    extract = std::min(extract, e);
  }
  std::printf("gumbo parse only:          %8.1f MB/s\n", regularMb / parse);
  std::printf("decode + parse + extract:  %8.1f MB/s\n", regularMb / extract);
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].name != "hostile") continue;
    const double p = parseOnly(decoded[i]);
    const double e = extractOnly(pages[i]);
    std::printf("hostile page (%d levels):  parse %.2f s, decode + parse + extract %.2f s\n",
                hostileDepth, p, e);
  }
  std::printf("extraction / parse time ratio: %.2f\n", extract / parse);
  return sink == 0;  // never true in practice; reading sink keeps it alive
}
