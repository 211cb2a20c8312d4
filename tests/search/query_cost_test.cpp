// What one query may cost, against a real database and index: a word, phrase or prefix
// given many times is matched once, the prefixes of a query share one budget of
// completions, and a query that reaches its time limit answers what it found, flagged
// partial. The clock is the test's own, so no case depends on the machine's speed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/search.h"
#include "store/store.h"
#include "support/support.h"

using namespace testing_support;

namespace {

std::string repeated(const std::string& term, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? " " : "") + term;
  return out;
}

class QueryCost : public DatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    queryRows(db, "TRUNCATE web_health, web_links, dns_records, zones");
    indexDir = new TempDir;
    search::start(indexDir->path() + "/search-index", *dbGlobal);
    // 150 words that begin with "no" and 150 with "ne", one title word of each, and
    // pages of other words beside them.
    std::string text;
    for (int i = 0; i < 150; ++i) text += " no" + std::to_string(i) + " ne" + std::to_string(i);
    store(1, "http://wide.mesh/", "nodes nets", "mesh node" + text);
    for (int i = 0; i < 5; ++i)
      store(2 + i, "http://p" + std::to_string(i) + ".mesh/", "page", "mesh node router");
    ASSERT_EQ(
        dbGlobal->exec(sql::kUpdateClassification, {"Mesh", "", "Active", "http://wide.mesh/"})
            .error(),
        "");
    search::pageChanged("http://wide.mesh/");
    ASSERT_TRUE(search::waitUntilIndexed(std::chrono::seconds(60)))
        << "the search index did not catch up";
  }
  static void TearDownTestSuite() {
    search::stop();
    delete indexDir;
    indexDir = nullptr;
    DatabaseSuite::TearDownTestSuite();
  }
  static void store(int64_t record, const std::string& url, const std::string& title,
                    const std::string& text) {
    ASSERT_EQ(dbGlobal->exec(sql::kUpsertPage, {record, url, 200, title, true, text}).error(), "");
    search::pageChanged(url);
  }
  static TempDir* indexDir;
};
TempDir* QueryCost::indexDir = nullptr;

search::Query query(std::vector<std::string> words, std::vector<std::string> prefixes,
                    std::vector<std::string> phrases = {}) {
  search::Query q;
  q.words = std::move(words);
  q.prefixes = std::move(prefixes);
  q.phrases = std::move(phrases);
  return q;
}

TEST_F(QueryCost, RepeatsAreMatchedOnceAndPrefixesShareOneBudget) {
  std::vector<std::string> manyPrefixes;  // 85 prefixes of two letters, each a word's start
  for (int i = 0; i < 85; ++i) manyPrefixes.push_back((i % 2 ? "no" : "ne") + std::to_string(i));
  struct Case {
    const char* what;
    search::Query q;
    size_t terms;  // a word is 5 terms (itself, its stem, its title, host label and path terms)
    int64_t total;
  };
  const Case cases[] = {
      {"a word", query({"node"}, {}), 5, 6},
      {"a word 85 times", query({repeated("node", 85)}, {}), 5, 6},
      {"a word typed apart and within", query({"node", "mesh node", "node"}, {}), 10, 6},
      {"a phrase 40 times", query({}, {}, std::vector<std::string>(40, "mesh node")), 1, 6},
      // The 100 most frequent completions ("node" among them) and the one title term.
      {"a prefix", query({}, {"no"}), 100 + 1, 6},
      {"a prefix 85 times", query({}, std::vector<std::string>(85, "no")), 100 + 1, 6},
      {"two prefixes share the budget", query({}, {"no", "ne"}), 50 + 1 + 50 + 1, 1},
      {"the words before a prefix", query({}, {"mesh.no", "mesh.no"}), 5 + 100 + 1, 6},
  };
  for (const Case& c : cases) {
    search::Found found = search::find(c.q);
    EXPECT_EQ(found.terms, c.terms) << c.what;
    EXPECT_EQ(found.total, c.total) << c.what;
    EXPECT_FALSE(found.partial) << c.what;
  }
  // However many prefixes a query holds, they never expand past the budget, and each
  // stands for one word at least.
  search::Found many = search::find(query({}, manyPrefixes));
  EXPECT_LE(many.terms, 200u);
  EXPECT_GE(many.terms, 85u);
  EXPECT_EQ(many.total, 1);
  search::Limits small;
  small.prefixTerms = 10;
  EXPECT_EQ(search::find(query({}, {"no"}), small).terms, 5u + 1u);
}

// A clock that moves on by a minute each time it is read: the time limit passes at the
// first look after the query started.
search::Limits pastAtOnce() {
  search::Limits limits;
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  limits.clock = [t] { return *t += std::chrono::minutes(1); };
  return limits;
}

TEST_F(QueryCost, AQueryPastItsTimeLimitAnswersWhatItFoundFlaggedPartial) {
  search::Query q = query({"node"}, {});
  q.category = "Mesh";  // a facet counted by a match of its own, skipped once the time is up
  search::Found whole = search::find(q);
  EXPECT_FALSE(whole.partial);
  EXPECT_EQ(whole.categories, (search::Counts{{"Mesh", 1}}));
  q.category.clear();
  whole = search::find(q);
  ASSERT_EQ(whole.hits.size(), 6u);
  EXPECT_TRUE(whole.totalExact);
  EXPECT_TRUE(whole.facetsExact);

  search::Found cut = search::find(q, pastAtOnce());
  EXPECT_TRUE(cut.partial);
  EXPECT_EQ(cut.hits.size(), whole.hits.size());  // the first match ran whole all the same
  EXPECT_FALSE(cut.totalExact);
  EXPECT_FALSE(cut.facetsExact);

  q.category = "Mesh";
  cut = search::find(q, pastAtOnce());
  EXPECT_TRUE(cut.partial);
  EXPECT_TRUE(cut.categories.empty());  // its own match was left out
  EXPECT_FALSE(cut.facetsExact);

  // A misspelt word is corrected only while there is time.
  EXPECT_TRUE(search::find(query({"routr"}, {})).didYouMean);
  EXPECT_FALSE(search::find(query({"routr"}, {}), pastAtOnce()).didYouMean);
}

}  // namespace
