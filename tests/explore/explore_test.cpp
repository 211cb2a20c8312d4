// Search and host directory against a real database: folding of case, accents and
// final sigma, phrases and prefixes, ranking by popularity, facets and filters,
// hostile query text, the directory, and the migration of a database made under the
// first schema.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "explore/explore.h"
#include "store/store.h"
#include "support/support.h"

using namespace testing_support;
using nlohmann::json;

namespace {

// Stores a page the way the crawl does, then indexes it as the end of a cycle does.
void storePage(int64_t record, const std::string& url, const std::string& title,
               const std::string& text, bool index = true) {
  ASSERT_EQ(dbGlobal->exec(sql::kUpsertPage, {record, url, 200, title, true, text}).error(), "");
  if (index) {
    ASSERT_EQ(dbGlobal->exec(sql::kIndexPages).error(), "");
  }
}

void classify(const std::string& url, const std::string& category, const std::string& summary) {
  ASSERT_EQ(dbGlobal->exec(sql::kUpdateClassification, {category, summary, "Active", url}).error(),
            "");
}

json searchOk(explore::Params params) {
  explore::Reply reply = explore::search(params);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  if (reply.status != 200) return json::object({{"results", json::array()}, {"total", -1}});
  return json::parse(reply.body);
}

std::vector<std::string> urls(const json& reply) {
  std::vector<std::string> found;
  for (const auto& r : reply["results"]) found.push_back(r["url"]);
  return found;
}

class ExploreSearch : public DatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    explore::open(db.GetConnString());
  }
  void SetUp() override {
    DatabaseSuite::SetUp();
    queryRows(db, "TRUNCATE web_health, web_links, dns_records, zones");
  }
};

TEST_F(ExploreSearch, CaseAccentsAndFinalSigmaFold) {
  storePage(1, "http://a.ovra/", "Φόρουμ της Αθήνας", "Συζητήσεις για κεραίες.");
  storePage(1, "http://b.ovra/", "Νέα", "Η Αθήνα έχει πολλούς κόμβους.");
  storePage(1, "http://c.ovra/", "Κεφαλίδα", "Η ΚΕΦΑΛΙΔΑ της σελίδας.");
  storePage(1, "http://d.ovra/", "Menu", "Le café du réseau est ouvert.");
  struct Case {
    std::string q;
    std::vector<std::string> want;
  } cases[] = {
      {"Αθήνα", {"http://b.ovra/"}},
      {"αθηνα", {"http://b.ovra/"}},
      {"ΑΘΗΝΑ", {"http://b.ovra/"}},
      {"ΑΘΗΝΑΣ", {"http://a.ovra/"}},  // upper-case Σ meets the final ς of the page
      {"αθήνας", {"http://a.ovra/"}},
      {"αθηνασ", {"http://a.ovra/"}},
      {"Κεφαλίδα", {"http://c.ovra/"}},
      {"ΚΕΦΑΛΙΔΑ", {"http://c.ovra/"}},
      {"cafe", {"http://d.ovra/"}},
      {"CAFÉ", {"http://d.ovra/"}},
      {"Reseau", {"http://d.ovra/"}},
  };
  for (const auto& c : cases) {
    json reply = searchOk({{"q", c.q}});
    std::vector<std::string> got = urls(reply);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.q;
    EXPECT_EQ(reply["total"], c.want.size()) << c.q;
  }
}

TEST_F(ExploreSearch, PhrasesPrefixesAndWordsTogether) {
  storePage(1, "http://a.ovra/", "Roof", "Volunteers build links between rooftops every Tuesday.");
  storePage(1, "http://b.ovra/", "Links", "Between rooftops the volunteers build nothing.");
  auto found = [](const std::string& q) {
    auto got = urls(searchOk({{"q", q}}));
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(found("\"build links\""), std::vector<std::string>{"http://a.ovra/"});
  EXPECT_EQ(found("build links"), (std::vector<std::string>{"http://a.ovra/", "http://b.ovra/"}));
  EXPECT_EQ(found("roof*"), (std::vector<std::string>{"http://a.ovra/", "http://b.ovra/"}));
  EXPECT_EQ(found("tues* \"between rooftops\""), std::vector<std::string>{"http://a.ovra/"});
  EXPECT_EQ(found("\"links build\""), std::vector<std::string>{});  // the order counts
  EXPECT_EQ(found("VOLUNT*"), (std::vector<std::string>{"http://a.ovra/", "http://b.ovra/"}));
}

// A phrase finds its candidates through the index of adjacent word pairs, then its
// positions are checked: it must find exactly the pages whose words match it.
TEST_F(ExploreSearch, PhrasesFindExactlyThePagesWhoseWordsMatchThem) {
  storePage(1, "http://a.ovra/", "Roof",
            "Volunteers climb the roof. Antennas point north, cables run down; roof roof work.");
  storePage(1, "http://b.ovra/", "Mesh", "Antennas point south and volunteers climb roof ladders.");
  storePage(1, "http://c.ovra/", "Volunteers", "climb a roof roof roof while antennas point.");
  storePage(1, "http://d.ovra/", "Φόρουμ της Αθήνας", "Νέα της ΑΘΗΝΑΣ: κεραίες στη στέγη.");
  storePage(1, "http://e.ovra/", "Rooftop", "Antennas.\n\nPoint-to-point links climb.");
  // Past the 256 places a word keeps and the last place a page's words have.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "beacon signal ";
  many += "signal beacon drift ";
  for (int i = 0; i < 17000; ++i) many += "w" + std::to_string(i) + " ";
  storePage(1, "http://long.ovra/", "Long", many + "final pair tail");
  struct Case {
    std::string q;
    std::vector<std::string> want;
  } cases[] = {
      {"\"climb the roof\"", {"http://a.ovra/", "http://c.ovra/"}},  // a stop word keeps a place
      {"\"climb roof\"", {"http://b.ovra/"}},
      {"\"north cables\"", {"http://a.ovra/"}},   // across a sign
      {"\"roof antennas\"", {"http://a.ovra/"}},  // across the end of a sentence
      {"\"antennas point\"", {"http://a.ovra/", "http://b.ovra/", "http://c.ovra/"}},
      {"\"point antennas\"", {}},
      {"\"roof roof\"", {"http://a.ovra/", "http://c.ovra/"}},  // a word repeated
      {"\"roof roof roof\"", {"http://c.ovra/"}},
      {"\"roof roof roof roof\"", {}},
      {"\"roof\"", {"http://a.ovra/", "http://b.ovra/", "http://c.ovra/"}},  // one word
      {"\"the roof\"", {"http://a.ovra/", "http://b.ovra/", "http://c.ovra/"}},
      {"\"mesh antennas\"", {"http://b.ovra/"}},  // from the title into the text
      {"\"volunteers climb\"", {"http://a.ovra/", "http://b.ovra/", "http://c.ovra/"}},
      {"\"rooftop antennas point-to-point links\"", {"http://e.ovra/"}},  // paragraphs
      {"\"rooftop antennas point\"", {}},  // a hyphenated word comes before its parts
      {"\"point to point links\"", {"http://e.ovra/"}},
      {"\"της αθηνας\"", {"http://d.ovra/"}},
      {"\"ΑΘΗΝΑΣ ΝΕΑ\"", {"http://d.ovra/"}},  // the title, the text
      {"\"climb roof\" \"antennas point\"", {"http://b.ovra/"}},
      {"\"climb roof\" \"point north\"", {}},
      {"south \"volunteers climb\"", {"http://b.ovra/"}},
      {"\"signal beacon\"", {"http://long.ovra/"}},
      {"\"beacon drift\"", {}},                    // past the word's first 256 places
      {"\"final pair\"", {}},                      // both at the last place
      {"\"w15777 tail\"", {"http://long.ovra/"}},  // the place before it, then the last
  };
  for (const auto& c : cases) {
    std::vector<std::string> got = urls(searchOk({{"q", c.q}}));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.q;
    // The same pages as the words' own check on every page, with no index at all.
    explore::Terms terms = explore::parseQuery(c.q);
    std::string where = "true";
    for (const auto& p : terms.phrases)
      where +=
          " AND search_doc @@ phraseto_tsquery('zv_search', translate($q$" + p + "$q$, 'ς', 'σ'))";
    for (const auto& w : terms.words)
      where += " AND search_doc @@ plainto_tsquery('zv_search', $q$" + w + "$q$)";
    EXPECT_EQ(queryValue(db,
                         "SELECT coalesce(string_agg(url, ' ' ORDER BY url), '') FROM "
                         "web_health WHERE " +
                             where),
              [&] {
                std::string all;
                for (const auto& u : got) all += (all.empty() ? "" : " ") + u;
                return all;
              }())
        << c.q;
  }
}

TEST_F(ExploreSearch, TheMorePopularOfTwoEquallyRelevantPagesRanksFirst) {
  storePage(1, "http://quiet.ovra/", "Mesh", "Weather station readings from the mesh.");
  storePage(1, "http://busy.ovra/", "Mesh", "Weather station readings from the mesh.");
  for (const char* from : {"http://a.ovra/", "http://b.ovra/", "http://c.ovra/"})
    ASSERT_EQ(dbGlobal->exec(sql::kInsertLink, {from, "http://busy.ovra/"}).error(), "");
  ASSERT_EQ(dbGlobal->exec(sql::kUpdatePageRank).error(), "");
  json reply = searchOk({{"q", "weather station"}});
  ASSERT_EQ(urls(reply), (std::vector<std::string>{"http://busy.ovra/", "http://quiet.ovra/"}));
  EXPECT_GT(reply["results"][0]["score"].get<double>(), reply["results"][1]["score"].get<double>());
  // Without scores (before the first update) the order falls back to the URL.
  queryRows(db, "UPDATE web_health SET pagerank_score = NULL");
  json flat = searchOk({{"q", "weather station"}});
  EXPECT_EQ(flat["results"][0]["score"], flat["results"][1]["score"]);
}

TEST_F(ExploreSearch, ReplyCarriesFacetsFiltersSnippetAndPaging) {
  storePage(1, "http://www.athens.ovra/", "Φόρουμ της Αθήνας",
            "Το φόρουμ των κόμβων της Αθήνας μέλη.");
  storePage(1, "http://radio.athens.ovra/", "Ραδιόφωνο", "Μουσική από την Αθήνα.");
  storePage(1, "http://files.ovra/", "Αρχεία", "Αρχεία για την Αθήνα.");
  classify("http://www.athens.ovra/", "Forums & Communities", "Φόρουμ κόμβων");
  classify("http://radio.athens.ovra/", "Media & Streaming", "Ραδιόφωνο");
  classify("http://files.ovra/", "Media & Streaming", "Αρχεία");
  ASSERT_EQ(dbGlobal->exec(sql::kMarkPageDown, {"http://files.ovra/"}).error(), "");

  json reply = searchOk({{"q", "αθηνας"}});
  EXPECT_EQ(reply["query"], "αθηνας");
  EXPECT_EQ(reply["page"], 1);
  ASSERT_EQ(urls(reply), std::vector<std::string>{"http://www.athens.ovra/"});
  const json& hit = reply["results"][0];
  EXPECT_EQ(hit["title"], "Φόρουμ της Αθήνας");
  EXPECT_EQ(hit["summary"], "Φόρουμ κόμβων");
  EXPECT_EQ(hit["category"], "Forums & Communities");
  EXPECT_TRUE(hit["lastCrawled"].get<std::string>().ends_with("Z"));
  std::string snippet = hit["snippet"];
  EXPECT_NE(snippet.find("\x02"
                         "Αθήνας"
                         "\x03"),
            std::string::npos)
      << snippet;
  EXPECT_EQ(snippet.find("σ\x03"), std::string::npos)
      << snippet;  // the final ς is shown as written

  json all = searchOk({{"q", "Αθήνα"}});  // the page that failed its last fetch is left out
  EXPECT_EQ(all["total"], 1);
  EXPECT_EQ(all["categories"], json({{"Media & Streaming", 1}}));
  json withDown = searchOk({{"q", "Αθήνα"}, {"all", "1"}});
  EXPECT_EQ(withDown["total"], 2);

  json facets = searchOk({{"q", "φορουμ μουσικη"}});
  EXPECT_EQ(facets["total"], 0);
  json any = searchOk({{"q", "αθην*"}});
  EXPECT_EQ(any["total"], 2);
  EXPECT_EQ(any["categories"], json({{"Forums & Communities", 1}, {"Media & Streaming", 1}}));
  json narrowed = searchOk({{"q", "αθην*"}, {"category", "Media & Streaming"}});
  EXPECT_EQ(urls(narrowed), std::vector<std::string>{"http://radio.athens.ovra/"});
  EXPECT_EQ(narrowed["total"], 1);
  EXPECT_EQ(narrowed["categories"], any["categories"]);  // facets ignore the category filter
  EXPECT_EQ(urls(searchOk({{"q", "αθην*"}, {"host", "RADIO.athens.ovra."}})),
            std::vector<std::string>{"http://radio.athens.ovra/"});
  EXPECT_EQ(searchOk({{"q", "αθην*"}, {"category", "Gaming"}})["total"], 0);

  json first = searchOk({{"q", "αθην*"}, {"size", "1"}});
  json second = searchOk({{"q", "αθην*"}, {"size", "1"}, {"page", "2"}});
  ASSERT_EQ(first["results"].size(), 1u);
  ASSERT_EQ(second["results"].size(), 1u);
  EXPECT_NE(first["results"][0]["url"], second["results"][0]["url"]);
  EXPECT_EQ(second["total"], 2);
  EXPECT_EQ(searchOk({{"q", "αθην*"}, {"page", "3"}, {"size", "1"}})["results"].size(), 0u);
}

TEST_F(ExploreSearch, TheSnippetOfALongPageIsCutAroundItsFirstMatch) {
  std::string filler;
  while (filler.size() < 30'000) filler += "λόγια χωρίς σημασία και words of no meaning ";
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
  };
  for (const auto& c : cases) {
    json reply = searchOk({{"q", c.q}});
    ASSERT_EQ(reply["results"].size(), 1u) << c.q;
    std::string snippet = reply["results"][0]["snippet"];
    for (const auto& word : c.marked)
      EXPECT_NE(snippet.find("\x02" + word + "\x03"), std::string::npos) << c.q << ": " << snippet;
    EXPECT_LT(snippet.size(), 600u) << c.q;  // a window, not the page
    EXPECT_EQ(std::count(snippet.begin(), snippet.end(), '\x02'),
              std::count(snippet.begin(), snippet.end(), '\x03'));
  }
  // No match in the text (the title only): the start of the text.
  std::string start = searchOk({{"q", "long"}})["results"][0]["snippet"];
  EXPECT_TRUE(start.starts_with("λόγια χωρίς σημασία")) << start;
  EXPECT_EQ(start.find('\x02'), std::string::npos) << start;
}

// The score is worked out for the 100 most popular matches; the rest follow by
// popularity, and paging still shows every match once.
TEST_F(ExploreSearch, ManyMatchesRankTheMostPopularAndPageThroughAll) {
  for (int i = 0; i < 130; ++i)
    storePage(1, "http://p" + std::to_string(1000 + i) + ".ovra/",
              i == 5 || i == 120 ? "Mesh mesh" : "Page", "A page about the mesh.", false);
  ASSERT_EQ(dbGlobal->exec(sql::kIndexPages).error(), "");
  // Popularity falls with the number: p1000 is the most popular.
  queryRows(
      db, "UPDATE web_health SET pagerank_score = 300 - substring(url from 'p(\\d+)')::int + 1000");
  std::vector<std::string> seen;
  for (int page = 1; page <= 3; ++page) {
    json reply = searchOk({{"q", "mesh"}, {"size", "50"}, {"page", std::to_string(page)}});
    EXPECT_EQ(reply["total"], 130);
    for (const auto& url : urls(reply)) seen.push_back(url);
    if (page == 1) {
      // Among the most popular, the page with the word in its title ranks first.
      EXPECT_EQ(reply["results"][0]["url"], "http://p1005.ovra/");
      EXPECT_EQ(reply["results"][1]["url"], "http://p1000.ovra/");
    }
  }
  ASSERT_EQ(seen.size(), 130u);
  EXPECT_EQ(seen[100], "http://p1100.ovra/");  // past the ranked ones: by popularity
  EXPECT_EQ(seen[120], "http://p1120.ovra/");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST_F(ExploreSearch, ANewSummaryReplacesOnlyTheSummarysWords) {
  storePage(1, "http://a.ovra/", "Router", "Interfaces up on the rooftop.");
  classify("http://a.ovra/", "Router & Admin", "alpha status");
  EXPECT_EQ(searchOk({{"q", "alpha"}})["total"], 1);
  classify("http://a.ovra/", "Router & Admin", "beta status");
  EXPECT_EQ(searchOk({{"q", "alpha"}})["total"], 0);
  EXPECT_EQ(searchOk({{"q", "beta"}})["total"], 1);
  EXPECT_EQ(searchOk({{"q", "router rooftop"}})["total"], 1);
  // Crawled again, changed: the old words go at once, the new ones come with the end
  // of the cycle.
  storePage(1, "http://a.ovra/", "Switch", "Interfaces down.", false);
  EXPECT_EQ(searchOk({{"q", "rooftop"}})["total"], 0);
  EXPECT_EQ(searchOk({{"q", "switch"}})["total"], 0);
  ASSERT_EQ(dbGlobal->exec(sql::kIndexPages).error(), "");
  EXPECT_EQ(searchOk({{"q", "switch beta"}})["total"], 1);
  // Crawled again unchanged: nothing to index.
  storePage(1, "http://a.ovra/", "Switch", "Interfaces down.", false);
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
      {{{"q", "a & | ! :* ("}}, 400},  // signs and a stop word: nothing to search for
      {{{"q", "meeting:* & !tuesday | (x"}}, 200},
      {{{"q", "\\' \\\\ '' \"\" \"'\""}}, 400},
      {{{"q", ""}}, 400},
      {{{"q", "   "}}, 400},
      {{}, 400},
      {{{"q", "the and of"}}, 400},
      {{{"q", "***"}}, 400},
      {{{"q", std::string(257, 'x')}}, 400},
      {{{"q", std::string(257, 'x').substr(0, 256)}}, 200},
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
      {{{"q", "tuesday"}, {"sort", "score"}}, 400},
      {{{"q", "tuesday"}, {"q", "node"}}, 400},
      {{{"q", "tuesday"}, {"category", "'; DELETE FROM web_health; --"}}, 200},
      {{{"q", "tuesday"}, {"host", "%' OR 1=1 --"}}, 200},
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

TEST_F(ExploreSearch, ALongOrOddPageIsStoredAndSearchable) {
  // Words over the index's 2 KB limit and text past its 1 MB limit must not cost the page.
  std::string text = "needle " + std::string(3000, 'z') + " ";
  while (text.size() < 3'000'000) text += "filler words of a very long page ";
  storePage(1, "http://big.ovra/", "Big", text);
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM web_health WHERE url = 'http://big.ovra/'"), "1");
  EXPECT_EQ(searchOk({{"q", "needle"}})["total"], 1);
}

TEST_F(ExploreSearch, DirectoryListsHostsByZoneWithWhatTheCrawlFound) {
  {
    std::unique_lock lock(cfgMutex);
    cfg.ZoneNames = std::vector<std::string>{"ovra.", "athens.ovra."};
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
  ASSERT_EQ(dbGlobal->exec(sql::kMarkPageDown, {"http://www.athens.ovra/"}).error(), "");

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
  EXPECT_EQ(hosts["hidden.ovra"]["zone"], "auto_discovered");

  json athens = json::parse(explore::hosts({{"zone", "athens.ovra."}}).body);
  ASSERT_EQ(athens["zones"].size(), 1u);
  ASSERT_EQ(athens["hosts"].size(), 1u);
  EXPECT_EQ(athens["hosts"][0]["host"], "www.athens.ovra.");
  EXPECT_EQ(explore::hosts({{"zone", "nowhere"}}).status, 200u);
  EXPECT_EQ(explore::hosts({{"zones", "ovra"}}).status, 400u);
}

// A database filled under the first schema moves to search through the migrations,
// twice without harm, and ends with the same tables, indexes and triggers as a new one.
TEST(ExploreMigration, MovesAFilledDatabaseOfTheFirstSchemaToSearch) {
  std::string name = "explore_migration_" + std::to_string(getpid());
  DBConfig admin = testCluster();
  queryRows(admin, "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
  queryRows(admin, "CREATE DATABASE \"" + name + "\"");
  DBConfig old = testCluster(name);
  queryRows(old, readFile(std::string(ZV_SOURCE_DIR) + "/tests/store/schema_initial.sql"));
  queryRows(old,
            "INSERT INTO web_health (url, dns_record_id, status_code, page_title, is_up, "
            "last_crawled, full_content, category, ai_summary, pagerank_score) VALUES "
            "('http://www.athens.ovra/', 1, 200, 'Φόρουμ της Αθήνας', true, now(), "
            "'Καλώς ήρθατε στο φόρουμ.', 'Forums & Communities', 'Φόρουμ', 2), "
            "('http://radio.athens.ovra/', 1, 200, 'Ραδιόφωνο', true, now(), 'Μουσική', "
            "'Media & Streaming', 'Ράδιο', 1)");
  // Every migration in order, as scripts/run applies them, and all of them again.
  std::vector<std::string> migrations;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ZV_SOURCE_DIR) + "/migrations"))
    if (entry.path().extension() == ".sql") migrations.push_back(entry.path());
  std::sort(migrations.begin(), migrations.end());
  for (int round = 0; round < 2; ++round)
    for (const std::string& path : migrations) queryRows(old, readFile(path));

  explore::open(old.GetConnString());
  json reply = json::parse(explore::search({{"q", "ΦΟΡΟΥΜ"}}).body);
  EXPECT_EQ(urls(reply), std::vector<std::string>{"http://www.athens.ovra/"});
  // Through the index of word pairs, built over the pages already stored.
  EXPECT_EQ(urls(json::parse(explore::search({{"q", "\"της ΑΘΗΝΑΣ\""}}).body)),
            std::vector<std::string>{"http://www.athens.ovra/"});
  queryRows(
      old,
      "UPDATE web_health SET full_content = 'Νέο κείμενο' WHERE url = 'http://radio.athens.ovra/'");
  queryRows(old, sql::kIndexPages);
  EXPECT_EQ(json::parse(explore::search({{"q", "νεο"}}).body)["total"], 1);

  DBConfig fresh = freshDatabase(name + "_new");
  const std::string structure =
      "SELECT string_agg(x, E'\\n' ORDER BY x) FROM ("
      " SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || ' ' || "
      "ordinal_position AS x FROM information_schema.columns WHERE table_schema = 'public'"
      " UNION ALL SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = 'public'"
      " UNION ALL SELECT 'trigger ' || tgname || ' ' || pg_get_triggerdef(oid) FROM pg_trigger "
      "WHERE NOT tgisinternal"
      " UNION ALL SELECT 'config ' || cfgname || ' ' || m.maptokentype || ' ' || m.mapseqno || ' ' "
      "|| "
      "m.mapdict::regdictionary FROM pg_ts_config c JOIN pg_ts_config_map m ON m.mapcfg = c.oid "
      "WHERE cfgname = 'zv_search'"
      " UNION ALL SELECT 'extension ' || extname FROM pg_extension) s";
  std::string want = queryValue(fresh, structure);
  EXPECT_NE(
      want.find(
          "index CREATE INDEX web_health_search_doc ON public.web_health USING gin (search_doc)"),
      std::string::npos)
      << want;
  EXPECT_NE(want.find("index CREATE INDEX web_health_search_pairs ON public.web_health USING gin "
                      "(zv_search_pairs(search_doc)) WHERE (search_doc IS NOT NULL)"),
            std::string::npos)
      << want;
  EXPECT_EQ(queryValue(old, structure), want);
  queryRows(admin, "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
  queryRows(admin, "DROP DATABASE IF EXISTS \"" + name + "_new\" WITH (FORCE)");
}

TEST(ExploreQuery, TakesPhrasesPrefixesAndWordsApart) {
  struct Case {
    std::string text;
    std::vector<std::string> words, phrases, prefixes;
  } cases[] = {
      {"a b", {"a", "b"}, {}, {}},
      {"\"a b\" c*", {}, {"a b"}, {"c"}},
      {"x \"unclosed phrase", {"x"}, {"unclosed phrase"}, {}},
      {"* ** a** \"\"", {"*"}, {}, {"a"}},
      {"word\"glued\"", {"word"}, {"glued"}, {}},
  };
  for (const auto& c : cases) {
    explore::Terms t = explore::parseQuery(c.text);
    EXPECT_EQ(t.words, c.words) << c.text;
    EXPECT_EQ(t.phrases, c.phrases) << c.text;
    EXPECT_EQ(t.prefixes, c.prefixes) << c.text;
  }
}

}  // namespace
