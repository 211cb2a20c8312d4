// Hosts and services by name, against a real database and index: a host's labels and
// its URL's path words are searched like words, a query naming a host puts its front
// page first, the category is searchable text, names joined by signs match whole
// first, and the spelling suggestions know the host labels.
#include <gtest/gtest.h>

#include <set>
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
  const char* url;
  const char* title;
  const char* text;
  const char* category;  // nullptr: not classified
  const char* summary;
};

void store(const Stored& page) {
  ASSERT_EQ(
      dbGlobal->exec(sql::kUpsertPage, {1, page.url, 200, page.title, true, page.text}).error(),
      "");
  if (page.category)
    ASSERT_EQ(dbGlobal
                  ->exec(sql::kUpdateClassification,
                         {page.category, page.summary ? page.summary : "", "Active", page.url})
                  .error(),
              "");
  search::pageChanged(page.url);
}

search::Found find(const std::string& text) {
  search::Query q;
  q.words = {text};
  q.size = 100;
  return search::find(q);
}

std::set<std::string> urlsOf(const search::Found& found) {
  std::set<std::string> out;
  for (const auto& hit : found.hits) out.insert(hit.url);
  return out;
}

class SearchNames : public DatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    queryRows(db, "TRUNCATE web_health, web_links, dns_records, zones");
    indexDir = new TempDir;
    search::start(indexDir->path() + "/search-index", *dbGlobal);
    const Stored pages[] = {
        {"http://radio.athens.ovra/", "Ραδιόφωνο της γειτονιάς", "Μουσική όλη μέρα.",
         "Media & Streaming", "Ζωντανή μουσική της γειτονιάς"},
        {"http://radio.athens.ovra/schedule.html", "Πρόγραμμα εκπομπών", "Δευτέρα έως Παρασκευή.",
         nullptr, nullptr},
        // Says "radio" far more than the station's own pages, which never do.
        {"http://www.ovra/radio-history.html", "Radio history",
         "The first radio of the network. Radio amateurs built radio links.", nullptr, nullptr},
        {"http://www.athens.ovra/", "Φόρουμ της Αθήνας", "Καλώς ήρθατε στο φόρουμ.", nullptr,
         nullptr},
        // Says "athens" in its text, which the forum's front page does not.
        {"http://www.athens.ovra/rules.html", "Κανόνες φόρουμ",
         "The rules of the athens forum: athens members first.", nullptr, nullptr},
        {"http://node1.mesh.ovra/", "Sensoren am Knoten 1", "Temperatur 21 °C.", nullptr, nullptr},
        {"http://wiki.ovra/", "OVRA community network", "Start here to find every service.",
         nullptr, nullptr},
        {"http://docs.ovra/monitoring.html", "Monitoring",
         "Query pg_stat_activity for sessions. Raise max_connections with care. The node-12 "
         "runs v2.1 and exports peers.Peer.",
         nullptr, nullptr},
        // The same words, not joined.
        {"http://docs.ovra/apart.html", "Notes",
         "The activity of a pg stat, pg and stat and activity. Connections max, max "
         "connections. A node of 12 nodes, node 12. Version v2 1 and v2 1. Peers, a peer.",
         nullptr, nullptr},
    };
    for (const Stored& page : pages) store(page);
    ASSERT_TRUE(search::waitUntilIndexed(kIndexWait)) << "the search index did not catch up";
  }
  static void TearDownTestSuite() {
    search::stop();
    delete indexDir;
    indexDir = nullptr;
    DatabaseSuite::TearDownTestSuite();
  }
  static TempDir* indexDir;
};
TempDir* SearchNames::indexDir = nullptr;

TEST_F(SearchNames, HostLabelsPathWordsCategoriesAndJoinedNamesFindTheirPages) {
  struct Case {
    const char* query;
    const char* first;                // the page that must come first (nullptr: any)
    std::set<std::string> alsoFound;  // pages that must be among the results too
  } cases[] = {
      // A label of a host: its front page, before pages that only say the word.
      {"radio",
       "http://radio.athens.ovra/",
       {"http://radio.athens.ovra/schedule.html", "http://www.ovra/radio-history.html"}},
      {"athens", "http://www.athens.ovra/", {"http://www.athens.ovra/rules.html"}},
      {"node1", "http://node1.mesh.ovra/", {}},
      {"wiki", "http://wiki.ovra/", {}},
      // A whole host name, also with its trailing dot and in capitals.
      {"www.athens.ovra", "http://www.athens.ovra/", {"http://www.athens.ovra/rules.html"}},
      {"RADIO.athens.ovra.", "http://radio.athens.ovra/", {}},
      // A word of the URL's path.
      {"schedule", "http://radio.athens.ovra/schedule.html", {}},
      // The category name.
      {"media", "http://radio.athens.ovra/", {}},
      {"streaming", "http://radio.athens.ovra/", {}},
      // Names joined by signs: whole first, their words apart still found.
      {"pg_stat_activity", "http://docs.ovra/monitoring.html", {"http://docs.ovra/apart.html"}},
      {"max_connections", "http://docs.ovra/monitoring.html", {"http://docs.ovra/apart.html"}},
      {"node-12", "http://docs.ovra/monitoring.html", {"http://docs.ovra/apart.html"}},
      {"v2.1", "http://docs.ovra/monitoring.html", {"http://docs.ovra/apart.html"}},
      {"peers", nullptr, {"http://docs.ovra/apart.html", "http://docs.ovra/monitoring.html"}},
  };
  for (const Case& c : cases) {
    search::Found found = find(c.query);
    ASSERT_FALSE(found.hits.empty()) << c.query;
    if (c.first) EXPECT_EQ(found.hits[0].url, c.first) << c.query;
    const std::set<std::string> urls = urlsOf(found);
    for (const auto& url : c.alsoFound) EXPECT_TRUE(urls.count(url)) << c.query << ": " << url;
    EXPECT_EQ(urls.size(), found.hits.size()) << c.query;  // each page once
    EXPECT_EQ(found.didYouMean, std::nullopt) << c.query;
  }
}

// The front page comes first only when it matches the whole query with its filters, and
// the pages after it keep their order.
TEST_F(SearchNames, TheNamedHostsFrontPageComesFirstOnlyWhereItMatches) {
  search::Query q;
  q.words = {"radio"};
  q.host = "radio.athens.ovra";
  search::Found found = search::find(q);
  ASSERT_EQ(found.hits.size(), 2u);
  EXPECT_EQ(found.hits[0].url, "http://radio.athens.ovra/");
  q.host = "www.ovra";
  found = search::find(q);
  ASSERT_EQ(found.hits.size(), 1u);
  EXPECT_EQ(found.hits[0].url, "http://www.ovra/radio-history.html");

  // Two words: no host is named, the ranking alone decides.
  q = {};
  q.words = {"radio", "amateurs"};
  found = search::find(q);
  ASSERT_EQ(found.hits.size(), 1u);
  EXPECT_EQ(found.hits[0].url, "http://www.ovra/radio-history.html");

  // The second page of results does not show the front page again.
  q = {};
  q.words = {"radio"};
  q.size = 1;
  std::vector<std::string> paged;
  for (q.offset = 0; q.offset < 4; ++q.offset)
    for (const auto& hit : search::find(q).hits) paged.push_back(hit.url);
  std::vector<std::string> whole;
  for (const auto& hit : find("radio").hits) whole.push_back(hit.url);
  EXPECT_EQ(paged, whole);
  ASSERT_EQ(paged.size(), 3u);
  EXPECT_EQ(paged[0], "http://radio.athens.ovra/");
}

// A misspelt word is still corrected to a host label ("node1"), and not away from one.
TEST_F(SearchNames, SpellingKnowsHostLabels) {
  EXPECT_EQ(find("node1").didYouMean, std::nullopt);
  EXPECT_EQ(find("nodw1").didYouMean, std::optional<std::string>("node1"));
  EXPECT_EQ(find("conections").didYouMean, std::optional<std::string>("connections"));
}

// Pages whose words are near "stream" and a host whose label begins with it.
class SearchLabelSuggestions : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    queryRows(db, "TRUNCATE web_health, web_links, dns_records, zones");
    dir = std::make_unique<TempDir>();
    path = dir->path() + "/search-index";
  }
  void TearDown() override {
    search::stop();
    dir.reset();
    DatabaseSuite::TearDown();
  }
  std::unique_ptr<TempDir> dir;
  std::string path;
};

// "stream" is held by no page: the word it is nearest to ("team") is a guess, while a
// host label it begins is the service the member is looking for.
TEST_F(SearchLabelSuggestions, AWordThatBeginsAHostLabelSuggestsTheLabel) {
  search::start(path, *dbGlobal);
  store({"http://streamer.mesh.ovra/", "Live", "Tonight at eight.", nullptr, nullptr});
  store({"http://www.ovra/team.html", "The team", "Our team.", nullptr, nullptr});
  store({"http://www.ovra/about.html", "About", "Meet the team.", nullptr, nullptr});
  ASSERT_TRUE(search::waitUntilIndexed(kIndexWait)) << "the search index did not catch up";
  EXPECT_EQ(find("stream").didYouMean, std::optional<std::string>("streamer"));
  EXPECT_EQ(find("taem").didYouMean, std::optional<std::string>("team"));
}

// An index of the layout before host labels is built anew, so its pages are found by
// their hosts' names.
TEST_F(SearchLabelSuggestions, AnIndexOfTheFormerLayoutIsRebuilt) {
  search::start(path, *dbGlobal);
  store({"http://radio.athens.ovra/", "Ραδιόφωνο", "Μουσική.", nullptr, nullptr});
  ASSERT_TRUE(search::waitUntilIndexed(kIndexWait)) << "the search index did not catch up";
  search::stop();
  {
    Xapian::WritableDatabase older(path);
    older.set_metadata("zevodavu-format", "4");
    const std::string id = queryValue(db, "SELECT id FROM web_health");
    Xapian::Document doc = older.get_document(std::stoul(id));
    try {
      doc.remove_term("Hradio");  // the host label field
    } catch (const Xapian::InvalidArgumentError&) {
    }
    older.replace_document(std::stoul(id), doc);
    older.commit();
  }
  clearLog();
  search::start(path, *dbGlobal);
  ASSERT_TRUE(search::waitUntilIndexed(kIndexWait)) << "the search index did not catch up";
  EXPECT_TRUE(
      logContains("[🔎 SEARCH] Building the search index from the database (an index of format 4)"));
  EXPECT_EQ(urlsOf(find("radio")), std::set<std::string>{"http://radio.athens.ovra/"});
}

}  // namespace
