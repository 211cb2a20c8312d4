// The crawl worker against real HTTP(S) servers on loopback and a real PostgreSQL.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "core/run_state.h"
#include "crawl/fetch.h"
#include "crawl/page_context.h"
#include "support/support.h"
#include "test_server.h"

using namespace std::chrono_literals;
using namespace testing_support;
using crawltest::html;
using crawltest::redirect;
using crawltest::Reply;
using crawltest::TestServer;

namespace {

std::mutex handedMu;
std::vector<PageContext> handed;  // pages the worker handed to extraction

void recordPage(PageContext& page) {
  std::lock_guard lock(handedMu);
  handed.push_back(page);
}

std::vector<PageContext> handedPages() {
  std::lock_guard lock(handedMu);
  return handed;
}

// Lines whose message (after the "[hh:mm:ss] " stamp) is exactly `message`.
size_t linesExactly(const std::string& message) {
  size_t n = 0;
  for (const auto& line : logLines()) n += line.size() > 11 && line.substr(11) == message;
  return n;
}

size_t linesWith(const std::string& tag) {
  size_t n = 0;
  for (const auto& line : logLines()) n += line.find(tag) != std::string::npos;
  return n;
}

SpiderJob job(const std::string& url, int64_t depth = 0, const std::string& host = "127.0.0.1") {
  return SpiderJob{7, url, host, depth};
}

void setLimits(int64_t maxDepth, int64_t maxPagesPerHost) {
  auto live = cfg.write();
  live->MaxDepth = maxDepth;
  live->MaxPagesPerHost = maxPagesPerHost;
}

std::string gzipped(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = text.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class CrawlWorker : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    setLimits(5, 100);
    setPageHandoff(recordPage);
    std::lock_guard lock(handedMu);
    handed.clear();
  }

  TestServer server;
};

TEST_F(CrawlWorker, SendsTheCrawlerIdentityAndHandsOffAPage) {
  server.route("/", html("<title>x</title>"));
  processSpider(job(server.base() + "/"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36 LumivexBot/1.0");
  EXPECT_EQ(seen[0].header("accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(seen[0].header("accept-encoding"), "gzip");
  EXPECT_FALSE(seen[0].has("referer"));
  EXPECT_FALSE(seen[0].has("cookie"));

  auto pages = handedPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].job.RecordID, 7);
  EXPECT_EQ(pages[0].job.CurrentURL, server.base() + "/");
  EXPECT_EQ(pages[0].canonicalURL, server.base() + "/");
  EXPECT_EQ(pages[0].status, 200);
  EXPECT_EQ(pages[0].contentType, "text/html");
  EXPECT_EQ(pages[0].body, "<title>x</title>");
  EXPECT_EQ(pages[0].bodyError, "");
  EXPECT_EQ(sitesOffline.load() + sitesSkipped.load(), 0);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CrawlWorker, DepthRuleLeavesDeepJobsUnmarked) {
  setLimits(2, 100);
  for (int depth : {0, 1, 2, 3}) {
    std::string path = "/d" + std::to_string(depth);
    server.route(path, html("page"));
    processSpider(job(server.base() + path, depth));
  }
  EXPECT_EQ(server.hits("/d0") + server.hits("/d1") + server.hits("/d2"), 3);
  EXPECT_EQ(server.hits("/d3"), 0);
  // The deep job was not marked visited: the same URL at an allowed depth is fetched.
  processSpider(job(server.base() + "/d3", 2));
  EXPECT_EQ(server.hits("/d3"), 1);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CrawlWorker, FetchesEachCanonicalUrlOncePerCycle) {
  server.route("/a", html("page"));
  processSpider(job(server.base() + "/a"));
  processSpider(job(server.base() + "/a?sid=1"));
  processSpider(job(server.base() + "/a#x"));
  processSpider(job(server.base() + "/a"));
  EXPECT_EQ(server.hits("/a"), 1);
  EXPECT_EQ(handedPages().size(), 1u);
  EXPECT_EQ(sitesOffline.load() + sitesSkipped.load(), 0);
  EXPECT_EQ(hostVisitCount.count("127.0.0.1"), 1);
}

TEST_F(CrawlWorker, RequestsTheCanonicalUrl) {
  server.route("/list", html("page"));
  processSpider(job(server.base() + "/list?page=2&sort=name&x=1#top"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "x=1");
  ASSERT_EQ(handedPages().size(), 1u);
  EXPECT_EQ(handedPages()[0].canonicalURL, server.base() + "/list?x=1");
}

TEST_F(CrawlWorker, SkipListDropsUrlsSilently) {
  const std::string b = server.base();
  const std::vector<std::string> skipped = {
      b + "/Index.PHP", "http://graphs.h/", b + "/a?print=1", b + "/a?x=1&print=1",
      b + "/x.JPG",     b + "/x.jpeg",      b + "/x.png",     b + "/x.gif",
      b + "/x.pdf",     b + "/x.zip",       b + "/x.iso",     b + "/x.rar",
      b + "/x.torrent", b + "/x.mkv",       b + "/x.mp4",     b + "/x.mp3"};
  for (const auto& url : skipped) processSpider(job(url));
  EXPECT_EQ(sitesSkipped.load(), static_cast<int64_t>(skipped.size()));
  EXPECT_EQ(server.totalHits(), 0);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(hostVisitCount.count("127.0.0.1"), 0);
  // Still marked visited: a second job for one of them ends without counting.
  processSpider(job(skipped[0]));
  EXPECT_EQ(sitesSkipped.load(), static_cast<int64_t>(skipped.size()));
}

TEST_F(CrawlWorker, PageBudgetCountsFetchAttempts) {
  setLimits(5, 0);
  processSpider(job(server.base() + "/zero"));
  EXPECT_EQ(server.totalHits(), 0);

  setLimits(5, 3);
  for (int i = 0; i < 5; ++i) processSpider(job(server.base() + "/missing" + std::to_string(i)));
  EXPECT_EQ(server.totalHits(), 3);  // failures (404 here) use up the budget too
  EXPECT_EQ(sitesOffline.load(), 3);
  EXPECT_EQ(linesWith("[⚠️ HTTP ERROR]"), 3u);
  EXPECT_EQ(hostVisitCount.count("127.0.0.1"), 3);
}

TEST_F(CrawlWorker, PageBudgetHoldsUnderConcurrentWorkers) {
  setLimits(5, 4);
  server.route("/", html("page"));
  for (int i = 0; i < 40; ++i) {
    spiderPending.fetch_add(1);
    spiderQueue.put(job(server.base() + "/?n=" + std::to_string(i)));
  }
  std::atomic<int> jobsLeft{40};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      while (jobsLeft.fetch_sub(1) > 0) spiderStep(spiderQueue.take());
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(server.totalHits(), 4);
  EXPECT_EQ(hostVisitCount.count("127.0.0.1"), 4);
  EXPECT_EQ(spiderPending.load(), 0);
}

TEST_F(CrawlWorker, AnswersOtherThan200AreHttpErrors) {
  Reply noContent;
  noContent.status = 204;
  server.route("/empty", noContent);
  Reply noLocation;
  noLocation.status = 302;
  server.route("/moved-nowhere", noLocation);  // a redirect without Location
  processSpider(job(server.base() + "/gone"));
  processSpider(job(server.base() + "/empty"));
  processSpider(job(server.base() + "/moved-nowhere"));
  EXPECT_EQ(sitesOffline.load(), 3);
  EXPECT_EQ(linesExactly("[⚠️ HTTP ERROR] Το " + server.base() + "/gone γύρισε κωδικό 404"),
            1u);
  EXPECT_EQ(linesExactly("[⚠️ HTTP ERROR] Το " + server.base() + "/empty γύρισε κωδικό 204"),
            1u);
  EXPECT_EQ(linesExactly("[⚠️ HTTP ERROR] Το " + server.base() +
                         "/moved-nowhere γύρισε κωδικό 302"),
            1u);
  EXPECT_TRUE(handedPages().empty());
}

TEST_F(CrawlWorker, ConnectionRefusedIsDeadAndMarksThePageDown) {
  const std::string url = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
  queryRows(db, "INSERT INTO web_health (url, is_up, activity_status) VALUES ('" + url +
                    "', true, 'Active')");
  processSpider(job(url));
  EXPECT_EQ(sitesOffline.load(), 1);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "[❌ DEAD] Σφάλμα σύνδεσης στο " + url + ": ";
  EXPECT_EQ(lines[0].substr(11, prefix.size()), prefix);
  EXPECT_NE(lines[0].find("Failed to connect to 127.0.0.1 port"), std::string::npos) << lines[0];
  EXPECT_EQ(queryValue(db,
                       "SELECT is_up::text || ' ' || activity_status || ' ' || "
                       "(last_crawled IS NOT NULL)::text FROM web_health WHERE url = '" +
                           url + "'"),
            "false Down true");
}

TEST_F(CrawlWorker, OnlyTextHtmlIsHandedOff) {
  struct Case {
    const char* path;
    std::optional<std::string> contentType;
    bool handedOff;
  };
  const std::vector<Case> cases = {
      {"/greek", "text/html; charset=windows-1253", true},
      {"/xhtml", "application/xhtml+xml", false},
      {"/upper", "TEXT/HTML", false},
      {"/none", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Reply r;
    r.body = "<p>hello</p>";
    if (c.contentType) r.headers = {{"Content-Type", *c.contentType}};
    server.route(c.path, r);
    processSpider(job(server.base() + c.path));
  }
  Reply twoTypes = html("<p>hello</p>", "application/json");
  twoTypes.headers.push_back({"Content-Type", "text/html"});  // only the first one counts
  server.route("/two", twoTypes);
  processSpider(job(server.base() + "/two"));

  auto pages = handedPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].contentType, "text/html; charset=windows-1253");
  EXPECT_EQ(sitesSkipped.load(), 4);
  EXPECT_EQ(linesExactly("[⚠️ SKIPPED-TYPE] URL: " + server.base() +
                         "/two | Ήρθε με Content-Type: application/json"),
            1u);
  for (const auto& c : cases) {
    if (c.handedOff) continue;
    EXPECT_EQ(linesExactly("[⚠️ SKIPPED-TYPE] URL: " + server.base() + c.path +
                           " | Ήρθε με Content-Type: " + c.contentType.value_or("")),
              1u)
        << c.path;
  }
}

// /r/N redirects to /r/N-1 ... /r/0 is the page.
void routeRedirectChain(TestServer& server, int length) {
  server.route("/r/0", html("end"));
  for (int n = 1; n <= length; ++n)
    server.route("/r/" + std::to_string(n), redirect(302, "/r/" + std::to_string(n - 1)));
}

TEST_F(CrawlWorker, FollowsNineRedirectsWithTheRefererOfEachHop) {
  routeRedirectChain(server, 11);
  processSpider(job(server.base() + "/r/9"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_FALSE(seen[0].has("referer"));
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header("referer"), server.base() + seen[i - 1].path) << i;
    EXPECT_EQ(seen[i].header("user-agent").substr(0, 11), "Mozilla/5.0");
  }
  auto pages = handedPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].canonicalURL, server.base() + "/r/9");  // the job's URL, not the last hop
  EXPECT_EQ(pages[0].body, "end");

  // The next job on the same handle starts without a Referer.
  processSpider(job(server.base() + "/r/0?fresh=1"));
  EXPECT_FALSE(server.requests().back().has("referer"));
}

TEST_F(CrawlWorker, TenthRedirectAnswerIsATransportFailure) {
  routeRedirectChain(server, 11);
  for (const char* start : {"/r/10", "/r/11"}) {
    clearLog();
    processSpider(job(server.base() + start));
    EXPECT_EQ(linesExactly("[❌ DEAD] Σφάλμα σύνδεσης στο " + server.base() + start +
                           ": stopped after 10 redirects"),
              1u)
        << start;
  }
  EXPECT_EQ(server.totalHits(), 20);  // ten requests per chain, never an eleventh
  EXPECT_EQ(sitesOffline.load(), 2);
  EXPECT_TRUE(handedPages().empty());
}

TEST_F(CrawlWorker, RefererIsLeftOutFromHttpsToHttp) {
  TestServer tls(true);
  tls.route("/down", redirect(302, server.base() + "/plain"));
  tls.route("/stay", redirect(302, "/page"));
  tls.route("/page", html("secure"));
  server.route("/plain", html("plain"));
  server.route("/up", redirect(301, tls.base() + "/page"));

  processSpider(job(tls.base() + "/down"));
  ASSERT_EQ(server.hits("/plain"), 1);
  EXPECT_FALSE(server.requests().back().has("referer"));

  processSpider(job(tls.base() + "/stay"));
  EXPECT_EQ(tls.requests().back().header("referer"), tls.base() + "/stay");

  processSpider(job(server.base() + "/up"));
  EXPECT_EQ(tls.requests().back().header("referer"), server.base() + "/up");
  EXPECT_EQ(handedPages().size(), 3u);
}

TEST_F(CrawlWorker, RefererCarriesNoUserInformation) {
  server.route("/from", redirect(302, "/to"));
  server.route("/to", html("x"));
  const std::string withUser =
      "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/from";
  processSpider(job(withUser));
  ASSERT_EQ(server.hits("/to"), 1);
  EXPECT_EQ(server.requests().back().header("referer"), server.base() + "/from");
}

TEST_F(CrawlWorker, TimeLimitCutsAStalledServer) {
  Reply slow = html("late");
  slow.delayMs = 3000;
  server.route("/slow", slow);
  auto start = std::chrono::steady_clock::now();
  processSpider(job(server.base() + "/slow"), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(sitesOffline.load(), 1);
  EXPECT_EQ(linesWith("[❌ DEAD] Σφάλμα σύνδεσης στο " + server.base() + "/slow: "), 1u);
  EXPECT_EQ(linesWith("timed out"), 1u);
}

TEST_F(CrawlWorker, TimeLimitCoversTheWholeRedirectChain) {
  Reply hop = redirect(302, "/hop");
  hop.delayMs = 200;
  server.route("/hop", hop);  // redirects to itself, 200 ms per answer
  processSpider(job(server.base() + "/hop"), 500ms);
  EXPECT_LE(server.hits("/hop"), 3);
  EXPECT_EQ(sitesOffline.load(), 1);
  EXPECT_EQ(linesWith("timed out"), 1u);
}

TEST_F(CrawlWorker, BodyCutByTheTimeLimitIsAnUnreadableBody) {
  Reply stalls = html("");
  stalls.generatedBytes = 100000;
  stalls.stallAfterBytes = 1000;
  server.route("/stalls", stalls);
  processSpider(job(server.base() + "/stalls"), 500ms);
  auto pages = handedPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].bodyError, "");
  EXPECT_EQ(sitesOffline.load(), 0);
}

TEST_F(CrawlWorker, GzipBodiesArriveDecoded) {
  const std::string text = "<html><title>packed</title>" + std::string(5000, 'z') + "</html>";
  Reply packed = html(gzipped(text));
  packed.headers.push_back({"Content-Encoding", "gzip"});
  server.route("/packed", packed);
  processSpider(job(server.base() + "/packed"));
  auto pages = handedPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].body, text);
  EXPECT_EQ(pages[0].bodyError, "");
}

TEST_F(CrawlWorker, BodyOverTheSizeLimitIsAnUnreadableBody) {
  Reply atLimit = html("");
  atLimit.generatedBytes = kMaxBodyBytes;
  Reply overLimit = html("");
  overLimit.generatedBytes = kMaxBodyBytes + 1;
  server.route("/at", atLimit);
  server.route("/over", overLimit);
  processSpider(job(server.base() + "/at"));
  processSpider(job(server.base() + "/over"));
  auto pages = handedPages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].body.size(), kMaxBodyBytes);
  EXPECT_EQ(pages[0].bodyError, "");
  EXPECT_NE(pages[1].bodyError, "");
  EXPECT_LE(pages[1].body.size(), kMaxBodyBytes);
}

TEST_F(CrawlWorker, UnsupportedSchemeIsDead) {
  processSpider(SpiderJob{1, "ftp://127.0.0.1/file", "127.0.0.1", 0});
  EXPECT_EQ(sitesOffline.load(), 1);
  EXPECT_EQ(linesWith("[❌ DEAD] Σφάλμα σύνδεσης στο ftp://127.0.0.1/file: "), 1u);
}

TEST_F(CrawlWorker, UrlThatCannotBeRequestedIsDeadAfterItsBudgetStep) {
  setLimits(5, 1);
  processSpider(SpiderJob{1, "http://h:port/", "h", 0});
  EXPECT_EQ(sitesOffline.load(), 1);
  EXPECT_EQ(linesWith("[❌ DEAD] Σφάλμα σύνδεσης στο http://h:port/: "), 1u);
  EXPECT_EQ(hostVisitCount.count("h"), 1);
}

TEST_F(CrawlWorker, StopDrainsQueuedJobsWithoutFetching) {
  server.route("/", html("page"));
  for (int i = 0; i < 50; ++i) {
    spiderPending.fetch_add(1);
    spiderQueue.put(job(server.base() + "/?n=" + std::to_string(i)));
  }
  stopRequested = 1;
  while (spiderQueue.size() > 0) spiderStep(spiderQueue.take());
  EXPECT_EQ(spiderPending.load(), 0);
  EXPECT_EQ(server.totalHits(), 0);
  EXPECT_EQ(visitedWeb.size(), 0u);
}

TEST_F(CrawlWorker, LinkJobsAreDroppedWhenTheQueueIsFull) {
  SpiderJob filler = job("http://h/");
  while (spiderQueue.tryPut(filler)) {
  }
  clearLog();
  EXPECT_FALSE(queueLinkJob(job("http://h/1", 1)));
  EXPECT_FALSE(queueLinkJob(job("http://h/2", 1)));
  EXPECT_EQ(spiderPending.load(), 0);
  EXPECT_EQ(linksDropped.load(), 2);
  EXPECT_EQ(linesWith("[⚠️ QUEUE]"), 1u);  // once per cycle

  spiderQueue.take();
  EXPECT_TRUE(queueLinkJob(job("http://h/3", 1)));
  EXPECT_EQ(spiderPending.load(), 1);
  EXPECT_EQ(spiderQueue.size(), spiderQueue.capacity());
}

}  // namespace
