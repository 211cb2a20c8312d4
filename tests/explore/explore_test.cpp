// Search and host directory against a real database and a real search index: folding
// of case, accents and final sigma, stemming, phrases and prefixes, ranking by relevance
// and popularity, facets and filters, hostile query text, pages too large for the old
// index, the rebuild of a missing index, and the directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <xapian.h>
#include <nlohmann/json.hpp>

#include "explore/explore.h"
#include "search/search.h"
#include "store/store.h"
#include "support/support.h"

using namespace testing_support;
using nlohmann::json;

namespace {

// An upper limit, not a delay: the wait ends as soon as the index has caught up.
constexpr auto kIndexWait = std::chrono::seconds(60);

// Waits until the index holds every page handed over so far.
void indexed() {
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
  ASSERT_TRUE(search::waitUntilIndexed(kIndexWait)) << "the search index did not catch up";
}

// Stores a page the way the crawl does, and hands it to the index.
void storePage(int64_t record, const std::string& url, const std::string& title,
               const std::string& text, bool wait = true) {
  // The index is told only the URL, so the row has to be written before pageChanged. Loops pass
  // wait = false and wait once at the end, which spares a wait for each page.
  ASSERT_EQ(dbGlobal->exec(sql::kUpsertPage, {record, url, 200, title, true, text}).error(), "");
  search::pageChanged(url);
  if (wait) indexed();
}

// Each caller stores the page first; category and summary are then set by URL and the page is
// handed over again, because both can be searched or filtered on.
void classify(const std::string& url, const std::string& category, const std::string& summary) {
  ASSERT_EQ(dbGlobal->exec(sql::kUpdateClassification, {category, summary, "Active", url}).error(),
            "");
  search::pageChanged(url);
  indexed();
}

// The page keeps its title and text; it is handed over again so that the up filter and its facet
// see the new state.
void markDown(const std::string& url) {
  ASSERT_EQ(dbGlobal->exec(sql::kMarkPageDown, {url}).error(), "");
  search::pageChanged(url);
  indexed();
}

// Two steps: the scores are computed in the database, then loaded into the search. No page is
// handed over again, as popularity is loaded apart from the pages.
void updateScores() {
  ASSERT_EQ(dbGlobal->exec(sql::kUpdatePageRank).error(), "");
  search::loadPopularity(*dbGlobal);
}

json searchOk(explore::Params params) {
  explore::Reply reply = explore::search(params);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  if (reply.status != 200) return json::object({{"results", json::array()}, {"total", -1}});
  return json::parse(reply.body);
}

// Keeps the order of the reply, which is the ranking; sortedUrls below serves the checks in which
// only the set of pages matters.
std::vector<std::string> urls(const json& reply) {
  std::vector<std::string> found;
  for (const auto& r : reply["results"]) found.push_back(r["url"]);
  return found;
}

std::vector<std::string> sortedUrls(const json& reply) {
  std::vector<std::string> found = urls(reply);
  std::sort(found.begin(), found.end());
  return found;
}

// Each test starts with empty tables and an empty index of its own.
class ExploreSearch : public DatabaseSuite {
 protected:
  // The base comes first because it provides the database whose connection string is used here.
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    explore::open(db.GetConnString());
  }
  void SetUp() override {
    DatabaseSuite::SetUp();
    // The tables are emptied before the search starts, so that the new index finds no pages of an
    // earlier test to build from.
    queryRows(db, "TRUNCATE web_health, web_links, dns_records, zones");
    indexDir = std::make_unique<TempDir>();
    search::start(indexPath(), *dbGlobal);
    // Waits for the start to finish; until then a query may be answered with 503.
    indexed();
  }
  void TearDown() override {
    // The search is stopped before its folder is removed and before the base cleans up, since it
    // works on both the folder and the database.
    search::stop();
    indexDir.reset();
    DatabaseSuite::TearDown();
  }
  // A folder inside the temporary one, so that a test can delete or replace the index and keep its
  // parent.
  std::string indexPath() const { return indexDir->path() + "/search-index"; }

  std::unique_ptr<TempDir> indexDir;
};

// Case, accents and final sigma fold; Greek inflections meet through their stem, and
// the exact form ranks first.
TEST_F(ExploreSearch, CaseAccentsFinalSigmaAndInflectionsMeet) {
  storePage(1, "http://a.ovra/", "Φόρουμ της Αθήνας", "Συζητήσεις για κεραίες.");
  storePage(1, "http://b.ovra/", "Νέα", "Η Αθήνα έχει πολλούς κόμβους.");
  storePage(1, "http://c.ovra/", "Κεφαλίδα", "Τα ΚΕΙΜΕΝΑ της σελίδας.");
  storePage(1, "http://d.ovra/", "Menu", "Le café du réseau est ouvert. Ёлка, йогурт.");
  storePage(1, "http://e.ovra/", "Κείμενο", "Ένα κείμενο.");
  storePage(1, "http://f.ovra/", "Mesh", "We peer with peers.Peer meshes connect; routing tables.");
  // The list "all" is compared with sorted URLs and so must be in URL order. For "Αθήνα", b holds
  // that very form and a only "Αθήνας": both are found and b leads; for "αθήνας" the same two
  // pages change places.
  struct Case {
    std::string q;
    std::string first;
    std::vector<std::string> all;
  } cases[] = {
      {"Αθήνα", "http://b.ovra/", {"http://a.ovra/", "http://b.ovra/"}},
      {"ΑΘΗΝΑ", "http://b.ovra/", {"http://a.ovra/", "http://b.ovra/"}},
      {"ΑΘΗΝΑΣ", "http://a.ovra/", {"http://a.ovra/", "http://b.ovra/"}},
      {"αθήνας", "http://a.ovra/", {"http://a.ovra/", "http://b.ovra/"}},
      {"ΚΕΙΜΕΝΑ", "http://c.ovra/", {"http://c.ovra/", "http://e.ovra/"}},
      {"κείμενο", "http://e.ovra/", {"http://c.ovra/", "http://e.ovra/"}},
      {"cafe", "http://d.ovra/", {"http://d.ovra/"}},
      {"CAFÉ", "http://d.ovra/", {"http://d.ovra/"}},
      {"Reseau", "http://d.ovra/", {"http://d.ovra/"}},
      {"елка ЙОГУРТ", "http://d.ovra/", {"http://d.ovra/"}},
      {"peers", "http://f.ovra/", {"http://f.ovra/"}},  // joined to the next word by a sign
      {"meshes", "http://f.ovra/", {"http://f.ovra/"}},
      {"route", "http://f.ovra/", {"http://f.ovra/"}},  // English inflections meet too
  };
  for (const auto& c : cases) {
    // The query goes in as typed, capitals and accents included; folding is left to the search.
    json reply = searchOk({{"q", c.q}});
    EXPECT_EQ(sortedUrls(reply), c.all) << c.q;
    EXPECT_EQ(reply["total"], c.all.size()) << c.q;
    EXPECT_EQ(reply["totalExact"], true) << c.q;
    if (!c.all.empty()) {
      EXPECT_EQ(reply["results"][0]["url"], c.first) << c.q;
    }
  }
}

TEST_F(ExploreSearch, PhrasesPrefixesAndWordsTogether) {
  storePage(1, "http://a.ovra/", "Roof", "Volunteers build links between rooftops every Tuesday.");
  // Has "links" only in its title and "build" only in its text: the two plain words find it, the
  // phrase "build links" does not.
  storePage(1, "http://b.ovra/", "Links", "Between rooftops the volunteers build nothing.");
  auto found = [](const std::string& q) { return sortedUrls(searchOk({{"q", q}})); };
  EXPECT_EQ(found("\"build links\""), std::vector<std::string>{"http://a.ovra/"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(found("build links"), (std::vector<std::string>{"http://a.ovra/", "http://b.ovra/"}));
  EXPECT_EQ(found("roof*"), (std::vector<std::string>{"http://a.ovra/", "http://b.ovra/"}));
  // Both pages hold the phrase, but only a has a word starting with "tues": the parts of a query
  // must all match.
  EXPECT_EQ(found("tues* \"between rooftops\""), std::vector<std::string>{"http://a.ovra/"});
  EXPECT_EQ(found("\"links build\""), std::vector<std::string>{});  // the order counts
  EXPECT_EQ(found("VOLUNT*"), (std::vector<std::string>{"http://a.ovra/", "http://b.ovra/"}));
}

// Phrases are found through the pair terms of their adjacent words, and a longer one is
// checked on the words' positions too.
TEST_F(ExploreSearch, PhrasesFindExactlyThePagesWhoseWordsMatchThem) {
  storePage(1, "http://a.ovra/", "Roof",
            "Volunteers climb the roof. Antennas point north, cables run down; roof roof work.");
  // The only page with "climb roof" side by side; a has "climb the roof" and c "climb a roof".
  storePage(1, "http://b.ovra/", "Mesh", "Antennas point south and volunteers climb roof ladders.");
  // The title is "Volunteers" and the text starts with "climb", so "volunteers climb" would
  // wrongly find this page if title and text were joined. Its run of three "roof" also tells it
  // from a, whose longest run is two.
  storePage(1, "http://c.ovra/", "Volunteers", "climb a roof roof roof while antennas point.");
  storePage(1, "http://d.ovra/", "Φόρουμ της Αθήνας", "Νέα της ΑΘΗΝΑΣ: κεραίες στη στέγη.");
  // Full stop, blank line and hyphens all lie between neighbouring words here, and "antennas
  // point" and "point to point links" must still match.
  storePage(1, "http://e.ovra/", "Rooftop", "Antennas.\n\nPoint-to-point links climb.");
  // Each neighbouring pair of "it is one of the rest" occurs in this text, yet the phrase itself
  // does not: pairs can only propose the page, the positions must reject it.
  storePage(1, "http://f.ovra/", "Notes", "It is one of the best, and it is all of the rest.");
  std::string many;
  // "beacon" occurs 301 times and only the last one is followed by "drift", so a check that stops
  // at early positions misses "beacon drift".
  for (int i = 0; i < 300; ++i) many += "beacon signal ";
  many += "signal beacon drift ";
  // Together with the 603 words before them these put "final" at word 17,604, far into the page;
  // "w16999 final" spans the seam.
  for (int i = 0; i < 17000; ++i) many += "w" + std::to_string(i) + " ";
  storePage(1, "http://long.ovra/", "Long", many + "final pair tail");
  struct Case {
    std::string q;
    std::vector<std::string> want;
  } cases[] = {
      {"\"climb the roof\"", {"http://a.ovra/"}},
      {"\"climb roof\"", {"http://b.ovra/"}},
      {"\"north cables\"", {"http://a.ovra/"}},   // across a sign
      {"\"roof antennas\"", {"http://a.ovra/"}},  // across the end of a sentence
      {"\"antennas point\"",
       {"http://a.ovra/", "http://b.ovra/", "http://c.ovra/", "http://e.ovra/"}},
      {"\"point antennas\"", {}},
      {"\"roof roof\"", {"http://a.ovra/", "http://c.ovra/"}},  // a word repeated
      {"\"roof roof roof\"", {"http://c.ovra/"}},
      {"\"roof roof roof roof\"", {}},
      {"\"roof\"", {"http://a.ovra/", "http://b.ovra/", "http://c.ovra/"}},  // one word
      {"\"mesh antennas\"", {}},  // the title and the text are apart
      {"\"volunteers climb\"", {"http://a.ovra/", "http://b.ovra/"}},
      {"\"rooftop antennas\"", {}},
      {"\"point to point links\"", {"http://e.ovra/"}},
      {"\"της αθηνας\"", {"http://d.ovra/"}},
      {"\"ΝΕΑ ΤΗΣ ΑΘΗΝΑΣ\"", {"http://d.ovra/"}},
      {"\"climb roof\" \"antennas point\"", {"http://b.ovra/"}},
      {"\"climb roof\" \"point north\"", {}},
      {"south \"volunteers climb\"", {"http://b.ovra/"}},
      {"\"signal beacon\"", {"http://long.ovra/"}},
      {"\"beacon drift\"", {"http://long.ovra/"}},
      {"\"final pair tail\"", {"http://long.ovra/"}},
      {"\"w16999 final\"", {"http://long.ovra/"}},
      // Common words only: through their pair terms.
      {"\"it is all of the\"", {"http://f.ovra/"}},
      {"\"of the\"", {"http://f.ovra/"}},
      {"\"the of\"", {}},
      {"\"it is one of the rest\"", {}},
  };
  // The wanted lists are in URL order, as the found URLs are sorted before the comparison.
  for (const auto& c : cases) EXPECT_EQ(sortedUrls(searchOk({{"q", c.q}})), c.want) << c.q;
}

// Popularity orders the best matches: of two equally relevant pages the more popular
// comes first, but a page whose title is the query stays above a popular page that only
// mentions it.
TEST_F(ExploreSearch, RelevanceRanksFirstPopularityBreaksNearTiesAWholeTitleWins) {
  for (int i = 0; i < 20; ++i)  // other pages, so that the words are not in all of them
    storePage(1, "http://n" + std::to_string(i) + ".ovra/", "Minutes " + std::to_string(i),
              "Minutes of the club's meeting about the mesh.", false);
  storePage(1, "http://quiet.ovra/", "Mesh", "Weather station readings from the mesh.");
  storePage(1, "http://busy.ovra/", "Mesh", "Weather station readings from the mesh.");
  storePage(1, "http://titled.ovra/", "2.1. Weather station", "Readings every minute.");
  // A longer title holding the query, and text that repeats it: a better BM25 match.
  storePage(1, "http://longer.ovra/", "Weather station on the roof: weather station readings",
            "The weather station on the roof. Weather station data.");
  std::string mention = "The club meets on Fridays to talk about antennas and routing. ";
  storePage(1, "http://popular.ovra/", "Club news",
            mention + mention + "Our weather station is on the roof. " + mention + mention);
  for (const char* from : {"http://a.ovra/", "http://b.ovra/", "http://c.ovra/"})
    ASSERT_EQ(dbGlobal->exec(sql::kInsertLink, {from, "http://busy.ovra/"}).error(), "");
  // The start page of a site, linked from every page of it, and the longer title.
  for (int i = 0; i < 40; ++i)
    for (const char* to : {"http://popular.ovra/", "http://longer.ovra/"})
      ASSERT_EQ(
          dbGlobal->exec(sql::kInsertLink, {"http://l" + std::to_string(i) + ".ovra/", to}).error(),
          "");
  updateScores();
  json reply = searchOk({{"q", "Weather Station"}});
  std::vector<std::string> order = urls(reply);
  ASSERT_EQ(order.size(), 5u) << reply.dump();
  // The whole title (its outline number aside) is the query: first, past a better
  // and more popular match of a longer title.
  EXPECT_EQ(order[0], "http://titled.ovra/") << reply.dump();
  EXPECT_EQ(order[1], "http://longer.ovra/") << reply.dump();
  // Two equal matches: the more popular first. A popular page that mentions the words
  // once stays below them all.
  EXPECT_EQ(order[2], "http://busy.ovra/") << reply.dump();
  EXPECT_EQ(order[3], "http://quiet.ovra/") << reply.dump();
  EXPECT_EQ(order[4], "http://popular.ovra/") << reply.dump();
  std::vector<double> scores;
  for (const auto& r : reply["results"]) scores.push_back(r["score"]);
  EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend())) << reply.dump();
  EXPECT_GT(scores[0], 1.0);
  EXPECT_LE(scores[1], 1.05);
  // A title that only holds the query's words is no whole title.
  json part = searchOk({{"q", "station"}});
  for (const auto& r : part["results"]) EXPECT_LE(r["score"].get<double>(), 1.05) << part.dump();
}

TEST_F(ExploreSearch, ReplyCarriesFacetsFiltersSnippetAndPaging) {
  queryRows(db,
            "INSERT INTO zones (id, zone_name, dns_server_ip) OVERRIDING SYSTEM VALUE VALUES "
            "(1, 'athens.ovra', '10.0.0.1'), (2, 'ovra', '10.0.0.1')");
  queryRows(db,
            "INSERT INTO dns_records (id, zone_id, hostname, record_type, value) OVERRIDING "
            "SYSTEM VALUE VALUES (1, 1, 'www.athens.ovra.', 'A', '10.0.2.10'), "
            "(2, 2, 'files.ovra.', 'A', '10.0.2.12')");
  storePage(1, "http://www.athens.ovra/", "Φόρουμ της Αθήνας",
            "Το φόρουμ των κόμβων της Αθήνας μέλη.");
  storePage(1, "http://radio.athens.ovra/", "Ραδιόφωνο", "Μουσική από την Αθήνα.");
  storePage(2, "http://files.ovra/", "Αρχεία", "Αρχεία για την Αθήνα.");
  classify("http://www.athens.ovra/", "Forums & Communities", "Φόρουμ κόμβων");
  classify("http://radio.athens.ovra/", "Media & Streaming", "Ραδιόφωνο");
  classify("http://files.ovra/", "Media & Streaming", "Αρχεία");
  markDown("http://files.ovra/");

  json reply = searchOk({{"q", "αθηνας"}});
  EXPECT_EQ(reply["query"], "αθηνας");
  EXPECT_EQ(reply["page"], 1);
  EXPECT_EQ(reply["didYouMean"], nullptr);
  EXPECT_EQ(reply["partial"], false);  // within its time limit
  ASSERT_EQ(urls(reply)[0], "http://www.athens.ovra/");
  const json& hit = reply["results"][0];
  EXPECT_EQ(hit["title"], "Φόρουμ της Αθήνας");
  EXPECT_EQ(hit["summary"], "Φόρουμ κόμβων");
  EXPECT_EQ(hit["category"], "Forums & Communities");
  EXPECT_EQ(hit["zone"], "athens.ovra");
  EXPECT_EQ(hit["host"], "www.athens.ovra");
  EXPECT_EQ(hit["up"], true);
  EXPECT_TRUE(hit["lastCrawled"].get<std::string>().ends_with("Z"));
  std::string snippet = hit["snippet"];
  EXPECT_NE(snippet.find("\x02"
                         "Αθήνας"
                         "\x03"),
            std::string::npos)
      << snippet;

  json up = searchOk({{"q", "Αθήνα"}});  // the page that failed its last fetch is left out
  EXPECT_EQ(sortedUrls(up),
            (std::vector<std::string>{"http://radio.athens.ovra/", "http://www.athens.ovra/"}));
  EXPECT_EQ(up["facets"]["up"], json({{"false", 1}, {"true", 2}}));  // without the up filter
  json all = searchOk({{"q", "Αθήνα"}, {"all", "1"}});
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["categories"], json({{"Forums & Communities", 1}, {"Media & Streaming", 2}}));
  EXPECT_EQ(all["facets"]["category"], all["categories"]);
  EXPECT_EQ(all["facets"]["zone"], json({{"athens.ovra", 2}, {"ovra", 1}}));
  EXPECT_EQ(all["facetsExact"], true);
  json down = searchOk({{"q", "Αθήνα"}, {"up", "0"}});
  EXPECT_EQ(urls(down), std::vector<std::string>{"http://files.ovra/"});
  EXPECT_EQ(down["facets"]["up"], up["facets"]["up"]);  // either side of the filter counts both
  EXPECT_EQ(up["facetsExact"], true);
  EXPECT_EQ(down["facetsExact"], true);
  EXPECT_EQ(urls(searchOk({{"q", "Αθήνα"}, {"zone", "ovra."}, {"all", "1"}})),
            std::vector<std::string>{"http://files.ovra/"});
  json narrowed = searchOk({{"q", "αθην*"}, {"category", "Media & Streaming"}, {"all", "1"}});
  EXPECT_EQ(sortedUrls(narrowed),
            (std::vector<std::string>{"http://files.ovra/", "http://radio.athens.ovra/"}));
  EXPECT_EQ(narrowed["categories"], all["categories"]);  // facets ignore their own filter
  EXPECT_EQ(urls(searchOk({{"q", "αθην*"}, {"host", "RADIO.athens.ovra."}})),
            std::vector<std::string>{"http://radio.athens.ovra/"});
  EXPECT_EQ(searchOk({{"q", "αθην*"}, {"category", "Gaming"}})["total"], 0);
  EXPECT_EQ(searchOk({{"q", "φορουμ μουσικη"}})["total"], 0);

  json first = searchOk({{"q", "αθην*"}, {"size", "1"}});
  json second = searchOk({{"q", "αθην*"}, {"size", "1"}, {"page", "2"}});
  ASSERT_EQ(first["results"].size(), 1u);
  ASSERT_EQ(second["results"].size(), 1u);
  EXPECT_NE(first["results"][0]["url"], second["results"][0]["url"]);
  EXPECT_EQ(second["total"], 2);
  EXPECT_EQ(searchOk({{"q", "αθην*"}, {"page", "3"}, {"size", "1"}})["results"].size(), 0u);
}

TEST_F(ExploreSearch, AMisspeltWordGetsTheCommonWordItIsCloseTo) {
  storePage(1, "http://a.ovra/", "Volunteers", "Volunteers build links.");
  storePage(1, "http://b.ovra/", "Roof", "The volunteers climb.");
  // "φόρουμ" is on this page and the next, "κοινότητας" on this one only. The cases below need
  // that difference: a word of a single page is not suggested.
  storePage(1, "http://c.ovra/", "Φόρουμ", "Το φόρουμ της κοινότητας.");
  storePage(1, "http://d.ovra/", "Κανόνες φόρουμ", "Κανόνες.");
  // The suggestion comes in folded form, "φορουμ" without its accent, and keeps the rest of the
  // query, such as a quoted phrase, as it was typed.
  struct Case {
    std::string q;
    json didYouMean;
  } cases[] = {
      {"vlunteers", "volunteers"}, {"voluntteers \"build links\"", "volunteers \"build links\""},
      {"φορυμ", "φορουμ"},         {"volunteers", nullptr},  // known
      {"xqzzy", nullptr},                                    // nothing close
      {"κοινοτιτας", nullptr},                               // close only to a word of one page
  };
  for (const auto& c : cases) {
    json reply = searchOk({{"q", c.q}});
    EXPECT_EQ(reply["didYouMean"], c.didYouMean) << c.q;
    if (!c.didYouMean.is_null()) {
      // The misspelt query is answered as typed, with nothing found; the correction is offered and
      // not applied.
      EXPECT_EQ(reply["total"], 0) << c.q;
      // The suggestion is sent back as a query, because offering one that finds nothing would be
      // of no use.
      EXPECT_GT(searchOk({{"q", c.didYouMean.get<std::string>()}})["total"], 0) << c.q;
    }
  }
}

TEST_F(ExploreSearch, WordsTypedTogetherRankAPageThatHasThemTogetherFirst) {
  for (int i = 0; i < 10; ++i)
    storePage(1, "http://n" + std::to_string(i) + ".ovra/", "Notes " + std::to_string(i),
              "Notes of the club.", false);
  // The scattered words are the better match by their counts alone.
  storePage(1, "http://scattered.ovra/", "Tables",
            "A table of routes. Routing by hand. The table is long, the table is old.");
  storePage(1, "http://together.ovra/", "Node", "The routing table of the node.");
  EXPECT_EQ(urls(searchOk({{"q", "routing table"}})),
            (std::vector<std::string>{"http://together.ovra/", "http://scattered.ovra/"}));
  // Each word alone still finds both.
  EXPECT_EQ(urls(searchOk({{"q", "table"}})).size(), 2u);
}

TEST_F(ExploreSearch, GreeklishFindsTheGreekWordsBelowTheWordAsTyped) {
  storePage(1, "http://www.athens.ovra/", "Φόρουμ της Αθήνας", "Οι κόμβοι της Αθήνας.");
  storePage(1, "http://radio.athens.ovra/", "Ραδιόφωνο", "Μουσική από την Αθήνα, όλη μέρα.");
  storePage(1, "http://hotel.ovra/", "Athina hotel", "Rooms near the node. Athina.");
  storePage(1, "http://other.ovra/", "Άλλο", "Τίποτα σχετικό.");
  json reply = searchOk({{"q", "athina"}});
  std::vector<std::string> order = urls(reply);
  ASSERT_EQ(order.size(), 3u) << reply.dump();
  EXPECT_EQ(order[0], "http://hotel.ovra/") << reply.dump();  // the word as typed first
  EXPECT_EQ(reply["didYouMean"], nullptr);
  for (const auto& r : reply["results"]) {
    if (r["url"] == "http://radio.athens.ovra/") {
      EXPECT_NE(r["snippet"].get<std::string>().find("\x02Αθήνα\x03"), std::string::npos)
          << reply.dump();
    }
  }
  // ELOT's and the informal spellings, with other words and a zone filter.
  for (const char* q : {"radiofono", "radiofwno", "ραδιοφωνο", "radiofono mousiki"}) {
    json one = searchOk({{"q", q}});
    ASSERT_EQ(urls(one), std::vector<std::string>{"http://radio.athens.ovra/"}) << q;
  }
  EXPECT_EQ(urls(searchOk({{"q", "forum athinas"}})),
            std::vector<std::string>{"http://www.athens.ovra/"});
}

TEST_F(ExploreSearch, TheSnippetOfALongPageIsCutAroundItsFirstMatch) {
  // Measured in bytes, of which a Greek letter takes two. The match lies beyond the first 3,000,
  // so a snippet taken from the start of the text could not contain it.
  std::string filler;
  while (filler.size() < 3'000) filler += "λόγια χωρίς σημασία και words of no meaning ";
  // The text holds the two mark bytes itself, so the cases also run over a page in which they are
  // ordinary content.
  storePage(1, "http://long.ovra/", "Long",
            filler + "Η συνάντηση της ΤΡΙΤΗΣ στο Café \x02κόμβου\x03. " + filler + " τέλος");
  struct Case {
    std::string q;
    std::vector<std::string> marked;
  } cases[] = {
      {"τρίτης", {"ΤΡΙΤΗΣ"}},
      {"συναντ*", {"συνάντηση"}},  // a prefix marks the whole word
      {"\"της τριτης\"", {"της", "ΤΡΙΤΗΣ"}},
      {"cafe κομβου", {"Café", "κόμβου"}},
      {"κομβος", {"κόμβου"}},  // another inflection
  };
  for (const auto& c : cases) {
    json reply = searchOk({{"q", c.q}});
    ASSERT_EQ(reply["results"].size(), 1u) << c.q;
    std::string snippet = reply["results"][0]["snippet"];
    // Each word has its own pair of marks, also within a phrase: "της τριτης" gives two marked
    // words, not one marked stretch.
    for (const auto& word : c.marked)
      EXPECT_NE(snippet.find("\x02" + word + "\x03"), std::string::npos) << c.q << ": " << snippet;
    EXPECT_LT(snippet.size(), 600u) << c.q;  // a window, not the page
    // The window must not be cut between the two marks of a word.
    EXPECT_EQ(std::count(snippet.begin(), snippet.end(), '\x02'),
              std::count(snippet.begin(), snippet.end(), '\x03'));
  }
  // No match in the text (the title only): the start of the text.
  std::string start = searchOk({{"q", "long"}})["results"][0]["snippet"];
  // The filler has no match either, so the snippet falls back to the beginning and carries no
  // marks.
  EXPECT_TRUE(start.starts_with("λόγια χωρίς σημασία")) << start;
  EXPECT_EQ(start.find('\x02'), std::string::npos) << start;
}

// BM25 picks the 100 best, popularity orders them; the rest follow in BM25 order, and
// paging shows every match once. Past the exact limit the total is an estimate.
TEST_F(ExploreSearch, ManyMatchesRankTheBestAndPageThroughAll) {
  // Pages 1005 and 1120 repeat the word in their titles and so beat the rest on relevance; the
  // others differ only in popularity. Four-digit numbers keep the URLs in numeric order.
  for (int i = 0; i < 130; ++i)
    storePage(1, "http://p" + std::to_string(1000 + i) + ".ovra/",
              i == 5 || i == 120 ? "Mesh mesh" : "Page", "A page about the mesh.", false);
  indexed();
  // Popularity falls with the number: p1000 is the most popular.
  queryRows(db,
            "UPDATE web_health SET pagerank_score = 300 - substring(url from 'p(\\d+)')::int + "
            "1000");
  // The scores run from 300 for p1000 down to 171 for p1129, so no two are equal. They were
  // written straight to the table, and the search sees them only after this load.
  search::loadPopularity(*dbGlobal);
  std::vector<std::string> seen;
  // 130 matches at 50 a page fill two pages and leave 30 for the third.
  for (int page = 1; page <= 3; ++page) {
    json reply = searchOk({{"q", "mesh"}, {"size", "50"}, {"page", std::to_string(page)}});
    EXPECT_EQ(reply["total"], 130);
    EXPECT_EQ(reply["totalExact"], true);
    for (const auto& url : urls(reply)) seen.push_back(url);
    if (page == 1) {
      // Both title matches come before p1000 although it is the most popular; between the two,
      // popularity decides, with 295 against 180. p1120 is among the 100 best only through its
      // title.
      EXPECT_EQ(reply["results"][0]["url"], "http://p1005.ovra/");
      EXPECT_EQ(reply["results"][1]["url"], "http://p1120.ovra/");
      EXPECT_EQ(reply["results"][2]["url"], "http://p1000.ovra/");
    }
  }
  ASSERT_EQ(seen.size(), 130u);
  std::sort(seen.begin(), seen.end());
  // unique returns the end only if no URL occurs twice; with the count of 130 above, each page was
  // shown exactly once.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST_F(ExploreSearch, AClassificationOrANewCrawlReplacesThePagesDocument) {
  storePage(1, "http://a.ovra/", "Router", "Interfaces up on the rooftop.");
  // The words of the summary can be searched, which the made-up words alpha and beta use to show
  // which version is in the index.
  classify("http://a.ovra/", "Router & Admin", "alpha status");
  EXPECT_EQ(searchOk({{"q", "alpha"}})["total"], 1);
  classify("http://a.ovra/", "Other", "beta status");
  EXPECT_EQ(searchOk({{"q", "alpha"}})["total"], 0);
  EXPECT_EQ(searchOk({{"q", "beta"}, {"category", "Other"}})["total"], 1);
  // "router" comes from the title and "rooftop" from the text: a new classification must not lose
  // what the crawl stored.
  EXPECT_EQ(searchOk({{"q", "router rooftop"}})["total"], 1);
  storePage(1, "http://a.ovra/", "Switch", "Interfaces down.");
  EXPECT_EQ(searchOk({{"q", "rooftop"}})["total"], 0);
  // The other way round: the new crawl replaces title and text, while the summary of the last
  // classification stays.
  EXPECT_EQ(searchOk({{"q", "switch beta"}})["total"], 1);
}

TEST_F(ExploreSearch, HostileOrMalformedRequestsAreRefusedOrFindNothing) {
  storePage(1, "http://a.ovra/", "Tuesday meeting", "We meet on Tuesday at the node.");
  std::string before = queryValue(
      db, "SELECT md5(string_agg(url || page_title || full_content, ',')) FROM web_health");
  struct Case {
    explore::Params params;
    unsigned status;  // 200 means: answered with no result
  } cases[] = {
      {{{"q", "'; DROP TABLE web_health; --"}}, 200},
      {{{"q", "x' OR '1'='1"}}, 200},
      {{{"q", "x & | ! :* ("}}, 200},  // "a" is the label of the host a.ovra
      {{{"q", "meeting:* & !tuesday | (x"}}, 200},
      {{{"q", "NOT tuesday OR meeting"}}, 200},  // no operators: four words
      {{{"q", "title:tuesday"}}, 200},
      {{{"q", "\\' \\\\ '' \"\" \"'\""}}, 400},
      {{{"q", ""}}, 400},
      {{{"q", "   "}}, 400},
      {{}, 400},
      {{{"q", "***"}}, 400},
      {{{"q", std::string(257, 'x')}}, 400},
      {{{"q", std::string(257, 'x').substr(0, 256)}}, 400},  // no word that long is indexed
      {{{"q", "\xff\xfe"}}, 400},
      {{{"q", std::string("meet\0ing", 8)}}, 200},
      {{{"q", "tuesday"}, {"page", "0"}}, 400},
      {{{"q", "tuesday"}, {"page", "-1"}}, 400},
      {{{"q", "tuesday"}, {"page", "abc"}}, 400},
      {{{"q", "tuesday"}, {"page", "1e3"}}, 400},
      {{{"q", "tuesday"}, {"page", "51"}}, 400},
      {{{"q", "tuesday"}, {"page", "99999999999999999999"}}, 400},
      {{{"q", "tuesday"}, {"size", "101"}}, 400},
      {{{"q", "tuesday"}, {"all", "maybe"}}, 400},
      {{{"q", "tuesday"}, {"up", "maybe"}}, 400},
      {{{"q", "tuesday"}, {"sort", "score"}}, 400},
      {{{"q", "tuesday"}, {"q", "node"}}, 400},
      {{{"q", "tuesday"}, {"category", "'; DELETE FROM web_health; --"}}, 200},
      {{{"q", "tuesday"}, {"host", "%' OR 1=1 --"}}, 200},
      {{{"q", "tuesday"}, {"zone", std::string(300, 'z')}}, 200},
  };
  for (const auto& c : cases) {
    std::string shown = c.params.empty() ? "(none)" : c.params[0].second.substr(0, 40);
    explore::Reply reply = explore::search(c.params);
    EXPECT_EQ(reply.status, c.status) << shown << ": " << reply.body;
    if (reply.status == 200) {
      EXPECT_EQ(json::parse(reply.body)["total"], 0) << shown;
    } else {
      EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1) << shown;  // one line
    }
  }
  EXPECT_EQ(searchOk({{"q", "tuesday"}, {"page", "50"}})["total"], 1);
  EXPECT_EQ(
      queryValue(db,
                 "SELECT md5(string_agg(url || page_title || full_content, ',')) FROM web_health"),
      before);
}

// Titles, summaries and texts of any size are stored, and no page stops the indexing
// of the others.
TEST_F(ExploreSearch, HugeTitlesSummariesAndTextsAreStoredAndIndexed) {
  // The word to search for stands before a run of 1.2 million letters, so the title can be found
  // only if the overlong word does not spoil the rest.
  const std::string hugeTitle = "needle " + std::string(1'200'000, 't');
  std::string hugeSummary = "haystack ";
  while (hugeSummary.size() < 1'200'000) hugeSummary += "summary words of a classification ";
  // A 3,000-letter word near the start, then ordinary words up to 3 MB: one word too long to index
  // and a text of great length in the same page.
  std::string hugeText = "pin " + std::string(3000, 'z') + " ";
  while (hugeText.size() < 3'000'000) hugeText += "filler words of a very long page ";
  storePage(1, "http://title.ovra/", hugeTitle, "A page with a huge title.", false);
  storePage(1, "http://text.ovra/", "Big", hugeText, false);
  // Handed over after the two huge pages, so it is found only if the indexing went on past them.
  storePage(1, "http://small.ovra/", "Small", "An ordinary page.", false);
  // Also waits for the index, which covers the three pages stored above without waiting.
  classify("http://title.ovra/", "Other", hugeSummary);
  EXPECT_EQ(queryValue(db,
                       "SELECT count(*) FROM web_health WHERE length(page_title) > 1000000 "
                       "AND length(ai_summary) > 1000000"),
            "1");
  // One word from the title and one from the summary, so both huge fields must be in the index
  // together.
  EXPECT_EQ(urls(searchOk({{"q", "needle haystack"}})),
            std::vector<std::string>{"http://title.ovra/"});
  EXPECT_EQ(urls(searchOk({{"q", "pin"}})), std::vector<std::string>{"http://text.ovra/"});
  EXPECT_EQ(urls(searchOk({{"q", "ordinary"}})), std::vector<std::string>{"http://small.ovra/"});
  json big = searchOk({{"q", "needle"}});
  EXPECT_LT(big.dump().size(), 50'000u);  // a result shows the start of a huge title
}

// Pages of highly repetitive text (a long run of one letter, a sentence over and over)
// are stored in the index in a form it reads back: Xapian's own compression of some of
// them cannot be read.
TEST_F(ExploreSearch, RepetitiveTextsAreReadBack) {
  // A long run of one letter, then one sentence repeated up to 40,000 bytes. "pin" comes first, so
  // the snippet has to begin with it.
  std::string text = "pin " + std::string(3000, 'z') + " ";
  while (text.size() < 40'000) text += "filler words of a very long page ";
  constexpr int kPages = 100;
  for (int i = 0; i < kPages; ++i)
    storePage(1, "http://rep" + std::to_string(i) + ".ovra/", "Repeated", text, false);
  indexed();
  std::set<std::string> read;
  // No size is passed, so the default of 20 results a page applies: 100 pages of text take 5
  // requests. kPages has to stay a multiple of 20, or the remainder would not be read.
  for (int page = 1; page <= kPages / 20; ++page) {
    json reply = searchOk({{"q", "pin"}, {"page", std::to_string(page)}});
    for (const auto& r : reply["results"]) {
      // The snippet is made from the text kept in the index, so a text that cannot be read back
      // shows up here.
      EXPECT_TRUE(r["snippet"].get<std::string>().starts_with("\x02pin\x03")) << r["url"];
      read.insert(r["url"]);
    }
  }
  // The set drops repeats, so 100 entries mean that each page was read.
  EXPECT_EQ(read.size(), size_t{kPages});
}

// Deleting the index folder: the next start rebuilds it from the database, says so in
// two log lines, and answers 503 with its progress until it is done.
TEST_F(ExploreSearch, AMissingIndexIsRebuiltFromTheDatabase) {
  for (int i = 0; i < 30; ++i)
    storePage(1, "http://r" + std::to_string(i) + ".ovra/", "Rebuilt page",
              "Text number " + std::to_string(i), false);
  indexed();
  // The search must let go of the folder before the test deletes it.
  search::stop();
  std::filesystem::remove_all(indexPath());
  EXPECT_EQ(explore::search({{"q", "rebuilt"}}).status, 503u);
  clearLog();
  search::start(indexPath(), *dbGlobal);
  // The start does not wait for the rebuild, so this request may meet it half done or already
  // finished; both are accepted.
  explore::Reply during = explore::search({{"q", "rebuilt"}});
  if (during.status == 503u)
    EXPECT_TRUE(during.body.starts_with("search index is being built (") ||
                during.body == "search index is not available\n")
        << during.body;
  else
    EXPECT_EQ(during.status, 200u) << during.body;  // it was quicker than the request
  indexed();
  EXPECT_EQ(searchOk({{"q", "rebuilt"}})["total"], 30);
  // Words alone would not prove enough: a phrase needs the positions, so this shows that the
  // rebuild restores them too.
  EXPECT_EQ(searchOk({{"q", "\"number 17\""}})["total"], 1);
  EXPECT_EQ(logCount("[🔎 SEARCH] Building the search index from the database (no complete "
                     "index): 30 pages"),
            1u);
  // The text stops before the duration, which differs from run to run.
  EXPECT_EQ(logCount("[🔎 SEARCH] Search index built: 30 pages in "), 1u);
  // A good index is opened as it is; one of another format, or a folder that holds no
  // index, is rebuilt.
  search::stop();
  // Emptied before each start whose messages are counted, so that lines of the earlier build are
  // not counted again.
  clearLog();
  search::start(indexPath(), *dbGlobal);
  indexed();
  EXPECT_EQ(logCount("[🔎 SEARCH] Building"), 0u);
  EXPECT_EQ(searchOk({{"q", "rebuilt"}})["total"], 30);
  search::stop();
  {
    // Xapian allows one writer at a time. The search is stopped before this, and the block closes
    // the database again before the next start needs it.
    Xapian::WritableDatabase older(indexPath());
    older.set_metadata("zevodavu-format", "0");
    older.commit();
  }
  clearLog();
  search::start(indexPath(), *dbGlobal);
  indexed();
  EXPECT_EQ(logCount("(an index of format 0): 30 pages"), 1u);
  EXPECT_EQ(searchOk({{"q", "rebuilt"}})["total"], 30);
  search::stop();
  std::filesystem::remove_all(indexPath());
  std::filesystem::create_directories(indexPath());
  // Xapian's older chert format marks its folders with a file of this name. With other content in
  // it the folder looks like an index but cannot be opened as one.
  writeFile(indexPath() + "/iamchert", "not an index");
  search::start(indexPath(), *dbGlobal);
  indexed();
  EXPECT_EQ(searchOk({{"q", "rebuilt"}})["total"], 30);
}

TEST_F(ExploreSearch, DirectoryListsHostsByZoneWithWhatTheCrawlFound) {
  {
    auto live = cfg.write();
    live->ZoneNames = std::vector<std::string>{"ovra.", "athens.ovra."};
  }
  queryRows(
      db,
      "INSERT INTO zones (id, zone_name, dns_server_ip) OVERRIDING SYSTEM VALUE VALUES "
      "(1, 'ovra', '10.0.0.1'), (2, 'athens.ovra', '10.0.0.1'), (3, 'mesh.ovra', '10.0.0.2'), "
      "(4, 'auto_discovered', '0.0.0.0')");
  queryRows(db,
            "INSERT INTO dns_records (zone_id, hostname, record_type, value) VALUES "
            "(1, 'www.ovra.', 'A', '10.0.2.2'), (1, 'dead.ovra.', 'A', '10.0.3.1'), "
            "(2, 'www.athens.ovra.', 'A', '10.0.2.10'), (3, 'node1.mesh.ovra.', 'A', '10.0.2.30'), "
            "(4, 'hidden.ovra', 'A', 'Scraped')");
  storePage(1, "http://www.ovra/", "Portal", "Start here.");
  storePage(1, "http://www.ovra/about.html", "About", "Volunteers.");
  storePage(1, "http://www.ovra/menu.html", "Menu", "Menu.");
  classify("http://www.ovra/", "Core Services", "s");
  classify("http://www.ovra/about.html", "Core Services", "s");
  classify("http://www.ovra/menu.html", "Other", "s");
  storePage(3, "http://www.athens.ovra/", "Forum", "Forum.");
  markDown("http://www.athens.ovra/");

  explore::Reply reply = explore::hosts({});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  json all = json::parse(reply.body);
  std::map<std::string, json> zones;
  for (const auto& z : all["zones"]) zones[z["zone"]] = z;
  ASSERT_EQ(zones.size(), 4u);
  EXPECT_EQ(zones["ovra"]["delegations"], json({"mesh.ovra"}));
  EXPECT_EQ(zones["ovra"]["server"], "10.0.0.1");
  EXPECT_EQ(zones["athens.ovra"]["delegations"], json::array());
  std::map<std::string, json> hosts;
  for (const auto& h : all["hosts"]) hosts[h["host"]] = h;
  ASSERT_EQ(hosts.size(), 5u);
  EXPECT_EQ(hosts["www.ovra."], json({{"host", "www.ovra."},
                                      {"zone", "ovra"},
                                      {"recordType", "A"},
                                      {"value", "10.0.2.2"},
                                      {"up", true},
                                      {"pages", 3},
                                      {"category", "Core Services"}}));
  EXPECT_EQ(hosts["www.athens.ovra."]["up"], false);
  EXPECT_EQ(hosts["www.athens.ovra."]["pages"], 1);
  EXPECT_EQ(hosts["dead.ovra."]["pages"], 0);
  EXPECT_TRUE(hosts["dead.ovra."]["category"].is_null());
  EXPECT_EQ(hosts["hidden.ovra"]["zone"], "ovra");  // its real zone, not the pseudo-zone

  json athens = json::parse(explore::hosts({{"zone", "athens.ovra."}}).body);
  ASSERT_EQ(athens["zones"].size(), 1u);
  ASSERT_EQ(athens["hosts"].size(), 1u);
  EXPECT_EQ(athens["hosts"][0]["host"], "www.athens.ovra.");
  EXPECT_EQ(explore::hosts({{"zone", "nowhere"}}).status, 200u);
  EXPECT_EQ(explore::hosts({{"zones", "ovra"}}).status, 400u);
}

// The zone of a host is the longest harvested zone its name ends in; the pseudo-zones
// only when none fits. Search, its zone facet and filter, and the directory agree.
TEST_F(ExploreSearch, EachHostIsInTheLongestZoneItsNameEndsIn) {
  queryRows(db,
            "INSERT INTO zones (id, zone_name, dns_server_ip) OVERRIDING SYSTEM VALUE VALUES "
            "(1, 'ovra', '10.0.0.1'), (2, 'athens.ovra', '10.0.0.1'), "
            "(3, 'auto_discovered', '0.0.0.0'), (4, 'custom_submissions', '0.0.0.0')");
  queryRows(db,
            "INSERT INTO dns_records (id, zone_id, hostname, record_type, value) "
            "OVERRIDING SYSTEM VALUE VALUES "
            "(1, 1, 'www.ovra.', 'A', '10.0.2.2'), (2, 3, 'www.ovra', 'A', 'Scraped'), "
            "(3, 2, 'radio.athens.ovra.', 'A', '10.0.2.20'), "
            "(4, 3, 'radio.athens.ovra', 'A', 'Scraped'), "
            "(5, 3, 'cam.athens.ovra', 'A', 'Scraped'), "
            "(6, 3, 'far.example', 'A', 'Scraped'), (7, 4, 'far.example', 'A', 'Submitted'), "
            "(8, 1, 'xathens.ovra.', 'A', '10.0.2.21')");
  // Pages stored under the scraped records, as the crawl stores a linked host's pages.
  storePage(4, "http://radio.athens.ovra/", "Ραδιόφωνο", "Ο σταθμός παίζει ραδιόφωνο.", false);
  storePage(5, "http://cam.athens.ovra/", "Κάμερα", "Ραδιόφωνο και κάμερα.", false);
  storePage(6, "http://far.example/", "Far", "Ραδιόφωνο από μακριά.", false);
  storePage(8, "http://xathens.ovra/", "X", "Ραδιόφωνο αλλού.", false);
  storePage(2, "http://www.ovra/", "Portal", "Ραδιόφωνο της πύλης.");

  json all = searchOk({{"q", "ραδιόφωνο"}});
  std::map<std::string, std::string> zoneOf;
  for (const auto& r : all["results"]) zoneOf[r["host"]] = r["zone"];
  EXPECT_EQ(zoneOf, (std::map<std::string, std::string>{{"cam.athens.ovra", "athens.ovra"},
                                                        {"far.example", "auto_discovered"},
                                                        {"radio.athens.ovra", "athens.ovra"},
                                                        {"www.ovra", "ovra"},
                                                        {"xathens.ovra", "ovra"}}));
  EXPECT_EQ(all["facets"]["zone"], json({{"athens.ovra", 2}, {"auto_discovered", 1}, {"ovra", 2}}));
  EXPECT_EQ(sortedUrls(searchOk({{"q", "ραδιόφωνο"}, {"zone", "athens.ovra"}})),
            (std::vector<std::string>{"http://cam.athens.ovra/", "http://radio.athens.ovra/"}));

  // The directory: each host once, in the same zone; a crawl's record only when DNS
  // gave none, and one of them when there are several.
  json directory = json::parse(explore::hosts({}).body);
  std::multimap<std::string, json> rows;
  for (const auto& h : directory["hosts"]) {
    std::string name = h["host"];
    if (name.back() == '.') name.pop_back();
    rows.emplace(name, h);
  }
  for (const char* name :
       {"www.ovra", "radio.athens.ovra", "cam.athens.ovra", "far.example", "xathens.ovra"})
    EXPECT_EQ(rows.count(name), 1u) << name;
  EXPECT_EQ(rows.size(), 5u) << directory.dump();
  EXPECT_EQ(rows.find("radio.athens.ovra")->second["value"], "10.0.2.20");
  EXPECT_EQ(rows.find("radio.athens.ovra")->second["pages"], 1);
  EXPECT_EQ(rows.find("cam.athens.ovra")->second["zone"], "athens.ovra");
  EXPECT_EQ(rows.find("cam.athens.ovra")->second["value"], "Scraped");
  EXPECT_EQ(rows.find("far.example")->second["zone"], "auto_discovered");
  EXPECT_EQ(rows.find("xathens.ovra")->second["zone"], "ovra");
  json athens = json::parse(explore::hosts({{"zone", "athens.ovra"}}).body);
  std::set<std::string> inAthens;
  for (const auto& h : athens["hosts"]) inAthens.insert(h["host"]);
  EXPECT_EQ(inAthens, (std::set<std::string>{"cam.athens.ovra", "radio.athens.ovra."}));
}

// An index built while a host was filed under its pseudo-zone is of an older format:
// it is rebuilt, and its documents get the real zone.
TEST_F(ExploreSearch, AnIndexOfTheFormerFormatIsRebuiltWithRealZones) {
  queryRows(db,
            "INSERT INTO zones (id, zone_name, dns_server_ip) OVERRIDING SYSTEM VALUE VALUES "
            "(1, 'athens.ovra', '10.0.0.1'), (2, 'auto_discovered', '0.0.0.0')");
  queryRows(db,
            "INSERT INTO dns_records (id, zone_id, hostname, record_type, value) "
            "OVERRIDING SYSTEM VALUE VALUES (1, 2, 'radio.athens.ovra', 'A', 'Scraped')");
  storePage(1, "http://radio.athens.ovra/", "Ραδιόφωνο", "Ο σταθμός.");
  search::stop();
  {
    Xapian::WritableDatabase older(indexPath());
    older.set_metadata("zevodavu-format", "4");
    older.commit();
  }
  clearLog();
  search::start(indexPath(), *dbGlobal);
  indexed();
  EXPECT_EQ(logCount("(an index of format 4): 1 pages"), 1u);
  EXPECT_EQ(searchOk({{"q", "σταθμός"}, {"zone", "athens.ovra"}})["total"], 1);
}

// One host's page: zone, records and aliases, first and last seen, the last cycle,
// category, its pages a page at a time, and who links to it.
TEST_F(ExploreSearch, AHostsPageGathersWhatIsKnownOfIt) {
  queryRows(db,
            "INSERT INTO zones (id, zone_name, dns_server_ip) OVERRIDING SYSTEM VALUE VALUES "
            "(1, 'ovra', '10.0.0.1'), (2, 'auto_discovered', '0.0.0.0')");
  queryRows(db,
            "INSERT INTO dns_records (id, zone_id, hostname, record_type, value) "
            "OVERRIDING SYSTEM VALUE VALUES "
            "(1, 1, 'WWW.ovra.', 'A', '10.0.2.2'), (2, 1, 'wiki.ovra.', 'CNAME', 'www.ovra.'), "
            "(3, 1, 'forum.ovra.', 'CNAME', 'WWW.OVRA'), (4, 2, 'www.ovra', 'A', 'Scraped'), "
            "(5, 2, 'solo.ovra', 'A', 'Scraped'), (6, 1, 'blog.ovra.', 'A', '10.0.2.3')");
  for (int i = 0; i < 7; ++i)
    storePage(1, "http://www.ovra/p" + std::to_string(i), "Page " + std::to_string(i), "Text.",
              false);
  storePage(6, "http://blog.ovra/", "Blog", "Posts.", false);
  storePage(5, "http://solo.ovra/", "Solo", "Alone.");
  classify("http://www.ovra/p0", "Core Services", "s");
  classify("http://www.ovra/p1", "Core Services", "s");
  markDown("http://www.ovra/p6");
  queryRows(
      db,
      "INSERT INTO web_links (source_url, target_url) VALUES "
      "('http://blog.ovra/', 'http://www.ovra/p0'), ('http://blog.ovra/', 'http://www.ovra/p1'), "
      "('http://solo.ovra/', 'http://www.ovra/p0'), ('http://www.ovra/p2', 'http://www.ovra/p0')");

  explore::Reply reply = explore::host({{"name", "WWW.ovra."}, {"size", "3"}, {"page", "3"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
  json h = json::parse(reply.body);
  EXPECT_EQ(h["host"], "www.ovra");
  EXPECT_EQ(h["zone"], "ovra");
  EXPECT_EQ(h["records"], json::parse(R"([{"recordType":"A","value":"10.0.2.2","zone":"ovra"}])"));
  EXPECT_EQ(h["aliases"], json::parse(R"([{"host":"forum.ovra.","zone":"ovra"},)"
                                      R"({"host":"wiki.ovra.","zone":"ovra"}])"));
  EXPECT_EQ(h["category"], "Core Services");
  EXPECT_EQ(h["pages"], 7);
  EXPECT_EQ(h["up"], false);                      // its most recently crawled page did not answer
  EXPECT_TRUE(h["answeredLastCycle"].is_null());  // no cycle has ended yet
  EXPECT_TRUE(h["firstSeen"].is_string() && h["lastSeen"].is_string()) << h.dump();
  EXPECT_LE(h["firstSeen"].get<std::string>(), h["lastSeen"].get<std::string>());
  // Page 3 of 3 pages a page: the seventh, by URL.
  EXPECT_EQ(h["page"], 3);
  ASSERT_EQ(h["results"].size(), 1u);
  EXPECT_EQ(h["results"][0], json::parse(R"({"url":"http://www.ovra/p6","title":"Page 6",)"
                                         R"("category":null,"status":200,"up":false})"));
  EXPECT_EQ(h["linkedFrom"],
            json::parse(R"([{"host":"blog.ovra","links":2},{"host":"solo.ovra","links":1}])"));
  EXPECT_EQ(h["linkedFromExact"], true);
  json first = json::parse(explore::host({{"name", "www.ovra"}, {"size", "3"}}).body);
  ASSERT_EQ(first["results"].size(), 3u);
  EXPECT_EQ(first["results"][0]["url"], "http://www.ovra/p0");
  EXPECT_EQ(first["results"][0]["status"], 200);
  EXPECT_EQ(first["results"][0]["category"], "Core Services");

  // After a cycle that began before the crawls: it answered in it.
  queryRows(db,
            "INSERT INTO scan_cycles (started, ended, outcome, duration_seconds, active, dead, "
            "skipped, media, links_dropped, classified, provider_failures, zones, hosts) VALUES "
            "(now() - interval '1 hour', now(), 'complete', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
  EXPECT_EQ(json::parse(explore::host({{"name", "www.ovra"}}).body)["answeredLastCycle"], true);
  // A host known only through a link: the crawl's record, and the zone its name fits.
  json solo = json::parse(explore::host({{"name", "solo.ovra"}}).body);
  EXPECT_EQ(solo["zone"], "ovra");
  EXPECT_EQ(solo["records"],
            json::parse(R"([{"recordType":"A","value":"Scraped","zone":"auto_discovered"}])"));
  EXPECT_EQ(solo["aliases"], json::array());
  EXPECT_EQ(solo["linkedFrom"], json::array());
  // A host with a record and no page yet.
  json wiki = json::parse(explore::host({{"name", "wiki.ovra"}}).body);
  EXPECT_EQ(wiki["pages"], 0);
  EXPECT_EQ(wiki["records"][0]["recordType"], "CNAME");
  EXPECT_EQ(wiki["category"], nullptr);

  struct Case {
    explore::Params params;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{"name", "nowhere.ovra"}}, 404, "no such host: nowhere.ovra"},
      {{}, 400, "name must be a host name"},
      {{{"name", ""}}, 400, "name must be a host name"},
      {{{"name", "a..ovra"}}, 400, "name must be a host name"},
      {{{"name", "www.ovra/x"}}, 400, "name must be a host name"},
      {{{"name", "www.ovra'; --"}}, 400, "name must be a host name"},
      {{{"name", std::string(64, 'a') + ".ovra"}}, 400, "name must be a host name"},
      {{{"name", "\xff.ovra"}}, 400, "name must be a host name"},
      {{{"name", "www.ovra"}, {"page", "0"}}, 400, "page must be a whole number from 1 to 500"},
      {{{"name", "www.ovra"}, {"size", "101"}}, 400, "size must be a whole number from 1 to 100"},
      {{{"name", "www.ovra"}, {"zone", "ovra"}}, 400, "unknown parameter: zone"},
      {{{"name", "www.ovra"}, {"name", "blog.ovra"}}, 400, "parameter given twice: name"},
  };
  for (const auto& c : cases) {
    explore::Reply refused = explore::host(c.params);
    EXPECT_EQ(refused.status, c.status) << c.error;
    EXPECT_EQ(refused.contentType, "application/json; charset=utf-8") << c.error;
    EXPECT_EQ(json::parse(refused.body), json({{"error", c.error}})) << refused.body;
  }
  EXPECT_EQ(explore::host({{"name", "Ραδιο.ovra"}}).status, 404u);  // a name, not found
}

TEST(ExploreQuery, TakesPhrasesPrefixesAndWordsApart) {
  struct Case {
    std::string text;
    // The cases list their expected values in this order: words, phrases, prefixes. An unclosed
    // quote runs to the end of the text, a quote ends the word it is glued to, "a**" loses both
    // stars and becomes the prefix "a", and empty quotes give no phrase.
    std::vector<std::string> words, phrases, prefixes;
  } cases[] = {
      {"a b", {"a", "b"}, {}, {}},
      {"\"a b\" c*", {}, {"a b"}, {"c"}},
      {"x \"unclosed phrase", {"x"}, {"unclosed phrase"}, {}},
      {"* ** a** \"\"", {"*"}, {}, {"a"}},
      {"word\"glued\"", {"word"}, {"glued"}, {}},
  };
  for (const auto& c : cases) {
    // Only the splitting is checked here, without database or index; the terms come back as typed,
    // not folded or stemmed.
    explore::Terms t = explore::parseQuery(c.text);
    EXPECT_EQ(t.words, c.words) << c.text;
    EXPECT_EQ(t.phrases, c.phrases) << c.text;
    EXPECT_EQ(t.prefixes, c.prefixes) << c.text;
  }
}

}  // namespace
