// One result per page, against a real database and index: the URLs one page is stored
// under ("http://h" and "http://h/", a CNAME alias, the URLs a redirect led away from)
// share a key and are one hit, which shows one of them and lists the others; the total,
// the facets and the pages of hits count pages. Pages that only look alike (the same
// content on unrelated hosts, other content on one host) stay apart.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <xapian.h>

#include "search/search.h"
#include "store/store.h"
#include "support/support.h"

using namespace testing_support;

namespace {

constexpr auto kIndexWait = std::chrono::seconds(60);

struct Stored {
  int record;
  std::string url, title, text;
};

class OnePage : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    queryRows(db, "TRUNCATE web_health, web_links, dns_records, zones");
    queryRows(db,
              "INSERT INTO zones (id, zone_name, dns_server_ip) OVERRIDING SYSTEM VALUE VALUES "
              "(1, 'ovra', '10.0.0.1'), (2, 'athens.ovra', '10.0.0.1')");
    // wiki.ovra is a CNAME of www.ovra, and alias.ovra one of wiki.ovra (a chain).
    queryRows(db,
              "INSERT INTO dns_records (id, zone_id, hostname, record_type, value) OVERRIDING "
              "SYSTEM VALUE VALUES (1, 1, 'www.ovra.', 'A', '10.0.2.2'), "
              "(2, 1, 'wiki.ovra.', 'CNAME', 'www.ovra.'), "
              "(3, 1, 'alias.ovra.', 'CNAME', 'Wiki.ovra.'), "
              "(4, 2, 'www.athens.ovra.', 'A', '10.0.2.10')");
    dir = std::make_unique<TempDir>();
    path = dir->path() + "/search-index";
  }
  void TearDown() override {
    search::stop();
    dir.reset();
    DatabaseSuite::TearDown();
  }
  void store(const std::vector<Stored>& pages) {
    for (const auto& p : pages) {
      ASSERT_EQ(
          dbGlobal->exec(sql::kUpsertPage, {p.record, p.url, 200, p.title, true, p.text}).error(),
          "");
      search::pageChanged(p.url);
    }
  }
  void startIndex() {
    search::start(path, *dbGlobal);
    indexed();
  }
  static void indexed() {
    ASSERT_TRUE(search::waitUntilIndexed(kIndexWait)) << "the search index did not catch up";
  }

  std::unique_ptr<TempDir> dir;
  std::string path;
};

search::Found find(const std::string& word, int size = 20, int offset = 0) {
  search::Query q;
  q.words = {word};
  q.size = size;
  q.offset = offset;
  return search::find(q);
}

// Each hit as its URL and the URLs it is also at.
std::map<std::string, std::vector<std::string>> shown(const search::Found& found) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& hit : found.hits) out[hit.url] = hit.also;
  return out;
}

using Shown = std::map<std::string, std::vector<std::string>>;

TEST_F(OnePage, TheURLsOfOnePageAreOneHitAndLookalikesStayApart) {
  startIndex();
  struct Case {
    const char* name;
    std::vector<Stored> pages;
    const char* word;
    Shown expected;
  };
  const std::vector<Case> cases = {
      {"the host's front page with and without its slash",
       {{1, "http://front.ovra", "Front", "alpha"}, {1, "http://front.ovra/", "Front", "alpha"}},
       "alpha",
       {{"http://front.ovra", {"http://front.ovra/"}}}},
      {"the same content on a CNAME alias, and on the alias of that alias",
       {{1, "http://www.ovra/", "Portal", "bravo"},
        {1, "http://wiki.ovra/", "Portal", "bravo"},
        {1, "http://alias.ovra/", "Portal", "bravo"},
        {1, "http://wiki.ovra", "Portal", "bravo"}},
       "bravo",
       {{"http://www.ovra/", {"http://wiki.ovra", "http://wiki.ovra/", "http://alias.ovra/"}}}},
      {"the same content on two hosts that are no alias of each other",
       {{1, "http://www.ovra/mirror", "Mirror", "charlie"},
        {4, "http://www.athens.ovra/mirror", "Mirror", "charlie"}},
       "charlie",
       {{"http://www.ovra/mirror", {}}, {"http://www.athens.ovra/mirror", {}}}},
      // What the crawl stores for a followed redirect: the target's content under the
      // URL it asked for, here the host's every URL, and the target under its own.
      {"a redirect target stored under the URLs that led to it",
       {{4, "http://www.athens.ovra/welcome.html", "Welcome", "delta"},
        {4, "http://www.athens.ovra/old/welcome", "Welcome", "delta"},
        {4, "http://www.athens.ovra/a", "Welcome", "delta"}},
       "delta",
       {{"http://www.athens.ovra/a",
         {"http://www.athens.ovra/old/welcome", "http://www.athens.ovra/welcome.html"}}}},
      {"another title or text on one host",
       {{1, "http://www.ovra/e1", "Echo", "echo one"},
        {1, "http://www.ovra/e2", "Echo", "echo two"},
        {1, "http://www.ovra/e3", "Echo again", "echo one"}},
       "echo",
       {{"http://www.ovra/e1", {}}, {"http://www.ovra/e2", {}}, {"http://www.ovra/e3", {}}}},
  };
  for (const auto& c : cases) store(c.pages);
  indexed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const search::Found found = find(c.word);
    EXPECT_EQ(shown(found), c.expected);
    EXPECT_EQ(found.hits.size(), c.expected.size());
    EXPECT_EQ(found.total, static_cast<int64_t>(c.expected.size()));
    EXPECT_TRUE(found.totalExact);
  }
}

// The total, every facet and the pages of hits count pages, with and without the
// facet's own filter; a filter shows the page under a URL that passes it.
TEST_F(OnePage, TotalsFacetsAndPagesCountPages) {
  startIndex();
  store({{1, "http://www.ovra", "Portal", "mesh portal"},
         {1, "http://www.ovra/", "Portal", "mesh portal"},
         {1, "http://wiki.ovra/", "Portal", "mesh portal"},
         {4, "http://www.athens.ovra", "Forum", "mesh forum"},
         {4, "http://www.athens.ovra/", "Forum", "mesh forum"},
         {4, "http://www.athens.ovra/rules", "Rules", "mesh rules"}});
  for (const char* url : {"http://www.ovra", "http://www.ovra/", "http://wiki.ovra/"})
    ASSERT_EQ(dbGlobal->exec(sql::kUpdateClassification, {"Wiki", "", "Active", url}).error(), "");
  ASSERT_EQ(dbGlobal->exec(sql::kMarkPageDown, {"http://www.athens.ovra/rules"}).error(), "");
  for (const char* url :
       {"http://www.ovra", "http://www.ovra/", "http://wiki.ovra/", "http://www.athens.ovra/rules"})
    search::pageChanged(url);
  indexed();

  search::Found all = find("mesh");
  EXPECT_EQ(all.total, 3);
  EXPECT_TRUE(all.totalExact);
  EXPECT_EQ(all.hits.size(), 3u);
  EXPECT_EQ(all.categories, (search::Counts{{"Wiki", 1}}));
  EXPECT_EQ(all.zones, (search::Counts{{"athens.ovra", 2}, {"ovra", 1}}));
  EXPECT_EQ(all.ups, (search::Counts{{"false", 1}, {"true", 2}}));
  EXPECT_TRUE(all.facetsExact);

  // A facet whose own filter is set is counted by a match of its own; so is up's other
  // side.
  search::Query inZone;
  inZone.words = {"mesh"};
  inZone.zone = "athens.ovra";
  inZone.up = true;
  search::Found zoned = search::find(inZone);
  EXPECT_EQ(zoned.total, 1);
  EXPECT_TRUE(zoned.totalExact);
  EXPECT_TRUE(zoned.facetsExact);
  EXPECT_EQ(zoned.zones, (search::Counts{{"athens.ovra", 1}, {"ovra", 1}}));
  EXPECT_EQ(zoned.ups, (search::Counts{{"false", 1}, {"true", 1}}));
  EXPECT_EQ(zoned.categories, search::Counts{});
  ASSERT_EQ(zoned.hits.size(), 1u);
  EXPECT_EQ(zoned.hits[0].url, "http://www.athens.ovra");
  EXPECT_EQ(zoned.hits[0].also, std::vector<std::string>{"http://www.athens.ovra/"});

  // Pages of one hit each go through the three pages once.
  std::set<std::string> seen;
  for (int offset = 0; offset < 4; ++offset) {
    search::Found page = find("mesh", 1, offset);
    EXPECT_EQ(page.total, 3);
    for (const auto& hit : page.hits) EXPECT_TRUE(seen.insert(hit.url).second) << hit.url;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"http://www.ovra", "http://www.athens.ovra",
                                         "http://www.athens.ovra/rules"}));

  // Filtered to the alias, the page shows the alias's URL.
  search::Query onAlias;
  onAlias.words = {"portal"};
  onAlias.host = "wiki.ovra";
  search::Found alias = search::find(onAlias);
  ASSERT_EQ(alias.hits.size(), 1u);
  EXPECT_EQ(alias.hits[0].url, "http://wiki.ovra/");
  EXPECT_EQ(alias.hits[0].host, "wiki.ovra");
  EXPECT_EQ(alias.hits[0].also, (std::vector<std::string>{"http://www.ovra", "http://www.ovra/"}));
}

// A page ranks by its most popular URL, whichever of its URLs the match keeps: the bare
// front page is stored first, and only the one with the slash is linked to.
TEST_F(OnePage, APageRanksByItsMostPopularURL) {
  startIndex();
  store({{1, "http://pop.ovra", "Popular", "golf"}, {1, "http://pop.ovra/", "Popular", "golf"}});
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(dbGlobal
                  ->exec(sql::kInsertLink,
                         {"http://l" + std::to_string(i) + ".ovra/", "http://pop.ovra/"})
                  .error(),
              "");
  ASSERT_EQ(dbGlobal->exec(sql::kUpdatePageRank).error(), "");
  indexed();
  search::loadPopularity(*dbGlobal);
  const double popular = std::stod(
      queryValue(db, "SELECT pagerank_score FROM web_health WHERE url = 'http://pop.ovra/'"));
  ASSERT_GT(popular, 1.0);
  const search::Found found = find("golf");
  ASSERT_EQ(found.hits.size(), 1u);
  // Its one match is the best (relevance 1); the popularity of its most popular URL
  // breaks ties: 0.05 ln p / (1 + ln p).
  const double lnPopular = std::log(static_cast<double>(static_cast<float>(popular)));
  EXPECT_DOUBLE_EQ(found.hits[0].score, 1 + 0.05 * lnPopular / (1 + lnPopular));
}

// A host whose CNAME is harvested after its pages were written (a link led to it first):
// its pages are written again under the key of the host it names, and become one hit
// with their copies there.
TEST_F(OnePage, AHostThatBecomesAnAliasIsKeyedAgain) {
  startIndex();
  store({{1, "http://www.ovra/", "Portal", "hotel"}, {5, "http://late.ovra/", "Portal", "hotel"}});
  indexed();
  ASSERT_EQ(find("hotel").hits.size(), 2u);  // two hosts, no alias between them yet
  queryRows(db,
            "INSERT INTO dns_records (id, zone_id, hostname, record_type, value) OVERRIDING "
            "SYSTEM VALUE VALUES (5, 1, 'late.ovra.', 'CNAME', 'www.ovra.')");
  // The next batch of pages reads the CNAME records again.
  store({{1, "http://www.ovra/other", "Other", "india"}});
  indexed();
  const search::Found found = find("hotel");
  ASSERT_EQ(found.hits.size(), 1u);
  EXPECT_EQ(found.hits[0].url, "http://www.ovra/");
  EXPECT_EQ(found.hits[0].also, (std::vector<std::string>{"http://late.ovra/"}));
}

// An index written before pages had keys is rebuilt, and its pages are then one hit.
TEST_F(OnePage, AnIndexOfTheFormatBeforeKeysIsRebuilt) {
  store(
      {{1, "http://www.ovra", "Portal", "foxtrot"}, {1, "http://www.ovra/", "Portal", "foxtrot"}});
  startIndex();
  search::stop();
  {
    Xapian::WritableDatabase older(path);
    for (auto it = older.postlist_begin(""); it != older.postlist_end(""); ++it) {
      Xapian::Document doc = older.get_document(*it);
      doc.remove_value(3);
      older.replace_document(*it, doc);
    }
    older.set_metadata("zevodavu-format", "4");
    older.commit();
  }
  clearLog();
  startIndex();
  EXPECT_EQ(logCount("[🔎 SEARCH] Building the search index from the database (an index of "
                     "format 4): 2 pages"),
            1u);
  EXPECT_EQ(shown(find("foxtrot")), (Shown{{"http://www.ovra", {"http://www.ovra/"}}}));
}

}  // namespace
