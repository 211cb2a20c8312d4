#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/run_state.h"
#include "crawl/crawl.h"
#include "crawl/extract.h"
#include "page/page.h"
#include "store/store.h"
#include "support/support.h"

using namespace testing_support;

namespace {

// The record id of the page being crawled. Links to the page's own host must hand it on, so
// finding it in a job shows that no new record was looked up.
constexpr int64_t kPageRecord = 7;

class Links : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    for (const char* table : {"web_health", "web_links", "media_files", "zones", "dns_records"})
      queryRows(db, std::string("DELETE FROM ") + table);
    auto live = cfg.write();
    live->ZoneNames = std::vector<std::string>{"other.", "Zone1."};
  }

  // A page of host h at depth 2, already taken by a worker (so in visitedWeb).
  static PageContext page(const std::string& url = "http://h/dir/page",
                          const std::string& host = "h") {
    PageContext p;
    // Depth 2 gives the tests something to count from: jobs queued from this page must say 3.
    p.job = {kPageRecord, url, host, 2};
    p.canonicalURL = cleanURLForDB(url);
    visitedWeb.insertIfAbsent(p.canonicalURL);
    p.status = 200;
    p.contentType = "text/html";
    return p;
  }

  // Empties the queue, so a second call returns only what came later. It leaves spiderPending
  // alone, which is why tests can still check that count afterwards.
  static std::vector<SpiderJob> queuedJobs() {
    std::vector<SpiderJob> jobs;
    while (spiderQueue.size() > 0) jobs.push_back(spiderQueue.take());
    return jobs;
  }

  std::vector<Row> rows(const std::string& sql) { return queryRows(db, sql); }
};

// Looks up the record that stands for a host met only through links. It lives in the zone
// auto_discovered with fixed placeholder values, so the host name alone picks it out.
std::string scrapedRecordId(const DBConfig& db, const std::string& host) {
  return queryValue(
      db,
      "SELECT r.id FROM dns_records r JOIN zones z ON z.id = r.zone_id WHERE "
      "z.zone_name = 'auto_discovered' AND z.dns_server_ip = '0.0.0.0' AND r.record_type = 'A' "
      "AND r.value = 'Scraped' AND r.hostname = '" +
          host + "'");
}

// A name matches only at a label boundary: from host h, sub.h is in scope and xh is not, and
// xzone1 does not match zone1. The queued URL keeps its capitals while the host used for counting
// is lower-cased. "../up?page=3&x=1#frag" is first resolved against /dir/page and then cleaned,
// giving /up?x=1. An empty reference and "#top" lead back to the page itself and are ignored.
TEST_F(Links, ScopeSchemeAndTargetDecideWhatIsQueued) {
  const struct {
    std::string href;
    std::string url;   // the queued job's URL; empty when nothing is written
    std::string host;  // the job's host; a host other than h gets a 'Scraped' record
  } cases[] = {
      {"/a", "http://h/a", "h"},
      {"../up?page=3&x=1#frag", "http://h/up?x=1", "h"},
      {"http://H/b", "http://H/b", "h"},
      {"https://sub.h:8443/x", "https://sub.h:8443/x", "sub.h"},
      {"http://xh/", "", ""},
      {"http://node.ovra/", "http://node.ovra/", "node.ovra"},
      {"http://printer.local/", "http://printer.local/", "printer.local"},
      {"http://zone1/", "http://zone1/", "zone1"},
      {"http://A.Zone1/", "http://A.Zone1/", "a.zone1"},
      {"http://xzone1/", "", ""},
      {"http://10.0.0.1/", "", ""},
      {"http://[fe80::1]/", "", ""},
      {"ftp://h/file", "", ""},
      {"mailto:someone@h", "", ""},
      {"javascript:void(0)", "", ""},
      {"", "", ""},
      {"#top", "", ""},
      {"http://h:bad/", "", ""},
  };
  for (const auto& c : cases) {
    // Each row needs an empty visited set and empty tables, or an earlier target could hide a
    // later one.
    SetUp();
    followLink(page(), c.href);
    const std::vector<SpiderJob> jobs = queuedJobs();
    // A refused link leaves no trace: no job, no row and no pending count.
    if (c.url.empty()) {
      EXPECT_TRUE(jobs.empty()) << c.href;
      EXPECT_TRUE(rows("SELECT * FROM web_links").empty()) << c.href;
      EXPECT_EQ(spiderPending.load(), 0) << c.href;
      continue;
    }
    EXPECT_EQ(rows("SELECT source_url, target_url FROM web_links"),
              (std::vector<Row>{{"http://h/dir/page", c.url}}))
        << c.href;
    EXPECT_EQ(spiderPending.load(), 1) << c.href;
    // Must hold before jobs[0] is read.
    ASSERT_EQ(jobs.size(), 1u) << c.href;
    EXPECT_EQ(jobs[0].CurrentURL, c.url) << c.href;
    EXPECT_EQ(jobs[0].BaseHost, c.host) << c.href;
    EXPECT_EQ(jobs[0].Depth, 3) << c.href;
    // The page's own host reuses the page's record and creates no zone. Another host gets a record
    // of its own, and the job must carry that record's id.
    if (c.host == "h") {
      EXPECT_EQ(jobs[0].RecordID, kPageRecord) << c.href;
      EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones"), "0") << c.href;
    } else {
      EXPECT_EQ(std::to_string(jobs[0].RecordID), scrapedRecordId(db, c.host)) << c.href;
    }
  }
}

// Lower-casing ASCII alone would split a Greek host into several, each with its own page budget
// and record.
TEST_F(Links, HostNamesAreLowerCasedOverAllOfUnicode) {
  {
    auto live = cfg.write();
    live->ZoneNames = std::vector<std::string>{"ΖΩΝΗ."};
  }
  // One host however its letters are written: one budget key, one 'Scraped' record.
  followLink(page(), "http://Α.ovra/");
  // Differs from the first link in the case of the letter and in the path, so it is a new target
  // on the same host.
  followLink(page(), "http://α.ovra/x");
  followLink(page(), "http://www.Ζωνη/");
  std::vector<SpiderJob> jobs = queuedJobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].BaseHost, "α.ovra");
  EXPECT_EQ(jobs[1].BaseHost, "α.ovra");
  EXPECT_EQ(jobs[0].RecordID, jobs[1].RecordID);
  EXPECT_EQ(std::to_string(jobs[0].RecordID), scrapedRecordId(db, "α.ovra"));
  EXPECT_EQ(jobs[2].BaseHost, "www.ζωνη");
  // Three jobs but two hosts: α.ovra was found by its second link, not added again.
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM dns_records"), "2");

  // A page of that host links to the capital spelling: its own host, its own record.
  followLink(page("http://α.ovra/", "α.ovra"), "http://Α.ovra/y");
  jobs = queuedJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].BaseHost, "α.ovra");
  EXPECT_EQ(jobs[0].RecordID, kPageRecord);
}

// A URL of `length` bytes that does not compress.
std::string longURL(const std::string& start, size_t length, uint32_t seed) {
  // The seed picks the tail: equal arguments give the same URL, different seeds give URLs that
  // share only their start.
  std::string url = start;
  while (url.size() < length)
    url += "abcdefghijklmnopqrstuvwxyz0123456789"[(seed = seed * 1103515245 + 12345) >> 16 & 31];
  return url;
}

// Shows first that the old schema refuses such a pair and then that the current one stores it, so
// the test would notice if its URLs were no longer long enough to matter.
TEST_F(Links, ALinkBetweenLongURLsIsStored) {
  const std::string source = longURL("http://h/", 3000, 1);
  const std::string target = longURL("http://h/", 3000, 2);
  const std::string media = longURL("http://h/", 3000, 3) + ".png";

  // Under the first schema the unique btree over both URLs refuses the pair.
  const std::string oldName = "links_first_schema_" + std::to_string(getpid());
  // Clears what an aborted run with the same process id may have left.
  queryRows(testCluster(), "DROP DATABASE IF EXISTS " + oldName);
  queryRows(testCluster(), "CREATE DATABASE " + oldName);
  DBConfig oldDb = testCluster(oldName);
  queryRows(oldDb, readFile(std::string(ZV_SOURCE_DIR) + "/tests/store/schema_initial.sql"));
  {
    auto opened = Pool::open(oldDb.GetConnString());
    ASSERT_TRUE(opened.ok()) << opened.error();
    std::unique_ptr<Pool> oldPool = std::move(*opened);
    // followLink writes through the global pool, so that pool is exchanged for the duration of two
    // calls. The swap back must come before the block ends, when oldPool closes whatever it then
    // holds.
    std::swap(dbGlobal, oldPool);
    followLink(page(source, "h"), target);
    EXPECT_NE(dbGlobal->exec(sql::kInsertMedia, {source, media, "alt"}).error(), "");
    std::swap(dbGlobal, oldPool);
  }
  EXPECT_EQ(queryValue(oldDb, "SELECT count(*) FROM web_links"), "0");
  // FORCE ends connections that are still open, which would otherwise make the drop fail.
  queryRows(testCluster(), "DROP DATABASE " + oldName + " WITH (FORCE)");
  // Discards jobs from the first half, so that jobs[0] below belongs to the second.
  queuedJobs();
  SetUp();

  followLink(page(source, "h"), target);
  followLink(page(source, "h"), target);  // once only
  EXPECT_EQ(rows("SELECT source_url, target_url FROM web_links"),
            (std::vector<Row>{{source, target}}));
  const std::vector<SpiderJob> jobs = queuedJobs();
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs[0].CurrentURL, target);
  // Inserted twice without an error and found once below: a repeated image is ignored, not
  // refused.
  EXPECT_EQ(dbGlobal->exec(sql::kInsertMedia, {source, media, "alt"}).error(), "");
  EXPECT_EQ(dbGlobal->exec(sql::kInsertMedia, {source, media, "alt"}).error(), "");
  EXPECT_EQ(rows("SELECT media_url FROM media_files"), (std::vector<Row>{{media}}));
}

// The scope table refuses this same address when it is linked from h, so an address is reachable
// only from its own pages.
TEST_F(Links, AnIPv4HostIsInScopeOnlyForItself) {
  followLink(page("http://10.0.0.1/", "10.0.0.1"), "http://10.0.0.1/x");
  const std::vector<SpiderJob> jobs = queuedJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].CurrentURL, "http://10.0.0.1/x");
  EXPECT_EQ(jobs[0].RecordID, kPageRecord);
}

// The link is recorded before the visited set is asked, and that set is asked before a record is
// made for a new host. Hence both rows exist, while dns_records stays empty even for other.ovra.
TEST_F(Links, AVisitedTargetIsLinkedButNotQueued) {
  visitedWeb.insertIfAbsent("http://h/");
  visitedWeb.insertIfAbsent("http://other.ovra/");
  followLink(page(), "/");
  followLink(page(), "http://other.ovra/");
  EXPECT_EQ(rows("SELECT target_url FROM web_links ORDER BY target_url"),
            (std::vector<Row>{{"http://h/"}, {"http://other.ovra/"}}));
  EXPECT_TRUE(queuedJobs().empty());
  EXPECT_EQ(spiderPending.load(), 0);
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM dns_records"), "0");
}

TEST_F(Links, EveryPageLinkingToATargetIsRecordedWhateverTheCrawlOrder) {
  // Two pages of one site both link to its start page, which was crawled first.
  visitedWeb.insertIfAbsent("http://h/");
  // Each page also links to itself through an empty href, which must not appear among the rows
  // below.
  for (const char* url : {"http://h/a", "http://h/b"}) {
    PageContext p = page(url);
    p.body = "<title>t</title><body>text <a href='/'>home</a> <a href=''>self</a></body>";
    extractPage(p);
  }
  EXPECT_EQ(rows("SELECT source_url, target_url FROM web_links ORDER BY source_url"),
            (std::vector<Row>{{"http://h/a", "http://h/"}, {"http://h/b", "http://h/"}}));
  EXPECT_TRUE(queuedJobs().empty());
}

// A page's links resolve against its first <base href>, itself resolved against the
// job's URL; a base that does not parse leaves the job's URL.
// A base longer than a link may be is not the page's base: every relative link would
// otherwise be queued and stored as long as it.
TEST_F(Links, ALongBaseIsNotCopiedIntoEveryLink) {
  const std::string url = "http://h/p";
  PageContext p = page(url);
  const std::string longPath(256 << 10, 'a');
  std::string links;
  for (int i = 0; i < 20; ++i) links += "<a href='?" + std::to_string(i) + "'>l</a> ";
  p.body = "<head><base href='http://h/" + longPath + "/'><title>t</title></head><body>text " +
           links + "</body>";
  queuedJobs();
  extractPage(p);
  const auto jobs = queuedJobs();
  size_t queuedBytes = 0;
  for (const SpiderJob& j : jobs) queuedBytes += j.CurrentURL.size();
  const std::string stored = queryValue(
      db, "SELECT coalesce(sum(length(target_url)), 0) FROM web_links WHERE source_url = '" + url +
              "'");
  EXPECT_EQ(jobs.size(), 20u);
  EXPECT_LE(queuedBytes, 20 * 2 * kMaxLinkBytes);
  EXPECT_LE(std::stoul(stored), 20 * 2 * kMaxLinkBytes);
}

TEST_F(Links, LinksResolveAgainstThePagesBase) {
  const std::string url = "http://h/help/a/b/c/page.html";
  const struct {
    const char* name;
    std::string head;
    std::vector<Row> links;  // target_url, in order
  } cases[] = {
      {"a base up to the root",
       "<base href='../../../../'>",
       {{"http://h/x/y.html"}, {"http://h/z.html"}}},
      {"the first of two",
       "<base href='/one/'><base href='/two/'>",
       {{"http://h/one/x/y.html"}, {"http://h/z.html"}}},
      {"a base on another host of the network",
       "<base href='http://node.ovra/docs/'>",
       {{"http://node.ovra/docs/x/y.html"}, {"http://node.ovra/z.html"}}},
      {"a base out of scope", "<base href='http://example.com/'>", {}},
      {"a base that does not parse",
       "<base href='http://[::1'>",
       {{"http://h/help/a/b/c/x/y.html"}, {"http://h/help/a/b/z.html"}}},
      {"no base", "", {{"http://h/help/a/b/c/x/y.html"}, {"http://h/help/a/b/z.html"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    queuedJobs();
    PageContext p = page(url);
    p.body = "<head>" + c.head +
             "<title>t</title></head><body>text <a href='x/y.html'>y</a> "
             "<a href='../z.html'>z</a></body>";
    extractPage(p);
    EXPECT_EQ(rows("SELECT target_url FROM web_links WHERE source_url = '" + url +
                   "' ORDER BY target_url"),
              c.links);
    EXPECT_EQ(queuedJobs().size(), c.links.size());
  }
}

// Once a stop is requested, followLink returns before it writes or queues, so /second leaves no
// row. What was already queued stays.
TEST_F(Links, StopFlagIgnoresTheRemainingLinks) {
  followLink(page(), "/first");
  stopRequested = 1;
  followLink(page(), "/second");
  EXPECT_EQ(rows("SELECT target_url FROM web_links"), (std::vector<Row>{{"http://h/first"}}));
  EXPECT_EQ(queuedJobs().size(), 1u);
}

// The jobs come out in the order of the anchors, so the first and last entries are enough to show
// the order while the counts show that none was lost.
TEST_F(Links, AllLinksOfAPageAreFollowedInDocumentOrder) {
  PageContext p = page();
  p.body = "<title>many</title><body>";
  for (int i = 0; i < 500; ++i)
    p.body += "<a href='/p" + std::to_string(i) + "'>" + std::to_string(i) + "</a>";
  extractPage(p);
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM web_links"), "500");
  EXPECT_EQ(spiderPending.load(), 500);
  const std::vector<SpiderJob> jobs = queuedJobs();
  ASSERT_EQ(jobs.size(), 500u);
  EXPECT_EQ(jobs.front().CurrentURL, "http://h/p0");
  EXPECT_EQ(jobs.back().CurrentURL, "http://h/p499");
}

// Adding a job raises the pending count, so a job that finds no room must lower it again;
// otherwise the count would include work nobody can take.
TEST_F(Links, AFullQueueDropsTheJobAndUndoesItsPendingCount) {
  SpiderJob filler{1, "http://filler/", "filler", 0};
  while (spiderQueue.size() < spiderQueue.capacity()) spiderQueue.put(filler);
  // With no free slot the call must return instead of waiting for one.
  followLink(page(), "/one");
  followLink(page(), "/two");
  EXPECT_EQ(spiderQueue.size(), spiderQueue.capacity());
  EXPECT_EQ(spiderPending.load(), 0);
  EXPECT_EQ(linksDropped.load(), 2);
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM web_links"), "2");  // the graph still knows them

  // Once there is room, links are queued again; the line says so, once per cycle.
  spiderQueue.take();
  // One slot is free: /three takes it and /four is dropped, so one job is pending and the dropped
  // total goes from 2 to 3.
  followLink(page(), "/three");
  followLink(page(), "/four");
  EXPECT_EQ(spiderPending.load(), 1);
  EXPECT_EQ(linksDropped.load(), 3);
  // Three links were dropped in two separate spells, yet the notice appears once.
  EXPECT_EQ(logCount("[⚠️ QUEUE] Crawl queue full: links are dropped while it stays full and "
                     "queued again once there is room."),
            1u);
  // Searching for the bare prefix as well shows that no differently worded queue line was written.
  EXPECT_EQ(logCount("[⚠️ QUEUE]"), 1u);
}

// Wildcard names under one parent domain, each page linking new ones: every new name
// would get a page budget of its own. New hosts met through links are admitted per
// parent domain, 1,000 a cycle; past that their links are recorded and not crawled.
TEST_F(Links, NewHostsUnderOneParentDomainAreBoundedPerCycle) {
  auto follow = [&](const std::string& href) { followLink(page(), href); };
  for (int i = 0; i < 1000; ++i) follow("http://w" + std::to_string(i) + ".foo.ovra/");
  EXPECT_EQ(queuedJobs().size(), 1000u);
  EXPECT_EQ(logCount("[⚠️ CRAWL]"), 0u);

  // Which names share the parent "foo.ovra", and which have parents of their own.
  const struct {
    std::string href;
    bool queued;
  } cases[] = {
      {"http://w1000.foo.ovra/", false},    // the 1,001st new host under foo.ovra
      {"http://deep.w5.foo.ovra/", false},  // deeper names spend the same budget
      {"http://FOO.ovra/", false},          // so does the parent itself
      {"http://w7.foo.ovra/again", true},   // a host already admitted stays admitted
      {"http://h/own", true},               // the page's own host spends nothing
      {"http://sub.h/", true},              // another parent: h's own
      {"http://w1.bar.ovra/", true},        // another parent under the suffix
      {"http://x.w1.zone1/", true},         // under a configured zone: w1.zone1
      {"http://printer.local/", true},      // .local counts like the suffix
  };
  for (const auto& c : cases) {
    follow(c.href);
    EXPECT_EQ(queuedJobs().size(), c.queued ? 1u : 0u) << c.href;
  }
  // Every link is in the graph; the refused hosts have no record.
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM web_links"), std::to_string(1000 + 9));
  EXPECT_EQ(queryValue(db,
                       "SELECT count(*) FROM dns_records WHERE hostname IN "
                       "('w1000.foo.ovra', 'deep.w5.foo.ovra', 'foo.ovra')"),
            "0");
  EXPECT_EQ(spiderPending.load(), 1000 + 6);
  EXPECT_EQ(logCount("[⚠️ CRAWL] New hosts under foo.ovra reached the limit of 1000 a cycle: "
                     "links to further new hosts under it are recorded, not crawled"),
            1u);
  EXPECT_EQ(logCount("[⚠️ CRAWL]"), 1u);

  // The next cycle starts with a full budget.
  resetCycle();
  visitedWeb.insertIfAbsent("http://h/dir/page");
  follow("http://w1000.foo.ovra/");
  EXPECT_EQ(queuedJobs().size(), 1u);
}

// One page can link to new hosts under ever new parents ("x1.ovra", "x2.ovra", ...),
// each with a budget of its own: new hosts are bounded over all parents too, 20,000 a
// cycle. A job the full crawl queue drops gives back what its host spent.
TEST_F(Links, NewHostsAreBoundedOverAllParentsAndADroppedJobSpendsNothing) {
  auto follow = [&](const std::string& href) { followLink(page(), href); };

  // With the crawl queue full, the 1,000 new hosts of foo.ovra are all dropped...
  SpiderJob filler{1, "http://filler/", "filler", 0};
  while (spiderQueue.size() < spiderQueue.capacity()) spiderQueue.put(filler);
  for (int i = 0; i < 1000; ++i) follow("http://w" + std::to_string(i) + ".foo.ovra/");
  EXPECT_EQ(linksDropped.load(), 1000);
  EXPECT_EQ(linkHostBudget.count("foo.ovra"), 0);
  EXPECT_EQ(linkHostBudget.total(), 0);
  // ... so once there is room, foo.ovra's budget is whole.
  queuedJobs();
  follow("http://w1000.foo.ovra/");
  EXPECT_EQ(queuedJobs().size(), 1u);
  EXPECT_EQ(logCount("[⚠️ CRAWL]"), 0u);

  // The cycle has admitted one host; 19,998 more under parents of their own (admitted
  // straight into the budget: following that many links is slow) leave room for one.
  for (int i = 0; i < 19998; ++i) {
    const std::string parent = "x" + std::to_string(i) + ".ovra";
    ASSERT_EQ(linkHostBudget.tryAdmit(parent, parent, 1000), NameBudget::Admission::Admitted);
  }
  follow("http://y1.ovra/");
  follow("http://y2.ovra/");
  follow("http://y3.ovra/");
  follow("http://x5.ovra/again");  // an admitted host stays admitted
  std::vector<std::string> hosts;
  for (const SpiderJob& job : queuedJobs()) hosts.push_back(job.BaseHost);
  EXPECT_EQ(hosts, (std::vector<std::string>{"y1.ovra", "x5.ovra"}));
  EXPECT_EQ(
      queryValue(db, "SELECT count(*) FROM dns_records WHERE hostname IN ('y2.ovra', 'y3.ovra')"),
      "0");
  EXPECT_EQ(logCount("[⚠️ CRAWL] New hosts met through links reached the limit of 20000 a "
                     "cycle: links to further new hosts are recorded, not crawled"),
            1u);
  EXPECT_EQ(logCount("[⚠️ CRAWL]"), 1u);
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM web_links WHERE target_url LIKE 'http://y%'"),
            "3");
}

}  // namespace
