// The index's writer against a real database and a real index: the catch-up with pages
// changed while no writer ran, the rebuild's batches, and a full disk under the index.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <xapian.h>

#include "search/search.h"
#include "store/store.h"
#include "support/support.h"

using namespace testing_support;

namespace {

constexpr auto kIndexWait = std::chrono::seconds(60);

void indexed() {
  ASSERT_TRUE(search::waitUntilIndexed(kIndexWait)) << "the search index did not catch up";
}

// Stores a page the way the crawl does; `hand` gives it to the writer too (a daemon
// killed after the store never did).
void storePage(const std::string& url, const std::string& title, const std::string& text,
               bool hand = true) {
  ASSERT_EQ(dbGlobal->exec(sql::kUpsertPage, {1, url, 200, title, true, text}).error(), "");
  if (hand) search::pageChanged(url);
}

// The URLs of the pages that hold `word`.
std::set<std::string> found(const std::string& word) {
  search::Query q;
  q.words = {word};
  q.size = 1000;
  std::set<std::string> urls;
  for (const auto& hit : search::find(q).hits) urls.insert(hit.url);
  return urls;
}

std::set<std::string> urls(const std::string& prefix, int from, int to) {
  std::set<std::string> out;
  for (int i = from; i < to; ++i) out.insert(prefix + std::to_string(i) + ".ovra/");
  return out;
}

// Waits, at most `seconds`, until `condition` holds.
template <typename Condition>
bool eventually(Condition condition, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class IndexWriter : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    queryRows(db, "TRUNCATE web_health, dns_records, zones");
    dir = std::make_unique<TempDir>();
    path = dir->path() + "/search-index";
  }
  void TearDown() override {
    search::stop();
    search::setRebuildBatchBytesForTesting(32 << 20);
    dir.reset();
    DatabaseSuite::TearDown();
  }
  void restart() {
    search::stop();
    search::start(path, *dbGlobal);
    indexed();
  }

  std::unique_ptr<TempDir> dir;
  std::string path;
};

// Pages stored, classified or marked down while no writer ran (a daemon killed before
// it committed) are found after the next start, without a rebuild; so are those of an
// index that holds no time of its last commit.
TEST_F(IndexWriter, TheNextStartIndexesEveryPageChangedSinceTheLastCommit) {
  search::start(path, *dbGlobal);
  indexed();
  for (int i = 0; i < 5; ++i) storePage("http://a" + std::to_string(i) + ".ovra/", "Alpha", "mesh");
  indexed();
  search::stop();

  for (int i = 0; i < 40; ++i)
    storePage("http://b" + std::to_string(i) + ".ovra/", "Beta", "antenna", false);
  ASSERT_EQ(dbGlobal
                ->exec(sql::kUpdateClassification,
                       {"Wireless", "a summary of routers", "Active", "http://a1.ovra/"})
                .error(),
            "");
  ASSERT_EQ(dbGlobal->exec(sql::kMarkPageDown, {"http://a2.ovra/"}).error(), "");
  // The score update is no change of a document.
  ASSERT_EQ(dbGlobal->exec(sql::kUpdatePageRank).error(), "");

  clearLog();
  search::start(path, *dbGlobal);
  indexed();
  EXPECT_EQ(found("antenna"), urls("http://b", 0, 40));
  EXPECT_EQ(found("routers"), std::set<std::string>{"http://a1.ovra/"});
  search::Query down;
  down.words = {"mesh"};
  down.up = false;
  std::set<std::string> downUrls;
  for (const auto& hit : search::find(down).hits) downUrls.insert(hit.url);
  EXPECT_EQ(downUrls, std::set<std::string>{"http://a2.ovra/"});
  EXPECT_EQ(logCount("[🔎 SEARCH] Building"), 0u);
  EXPECT_EQ(logCount("[🔎 SEARCH] The search index lags the database: "), 1u);
  EXPECT_EQ(logCount("[🔎 SEARCH] Search index caught up: "), 1u);

  // An index that holds no such time (made by an earlier daemon) takes every page once.
  search::stop();
  {
    Xapian::WritableDatabase older(path);
    older.set_metadata("zevodavu-covered-until", "");
    older.delete_document(
        std::string("Q") +
        queryValue(db, "SELECT id FROM web_health WHERE url = 'http://b7.ovra/'"));
    older.commit();
  }
  clearLog();
  search::start(path, *dbGlobal);
  indexed();
  EXPECT_EQ(found("antenna"), urls("http://b", 0, 40));
  EXPECT_EQ(logCount("[🔎 SEARCH] The search index lags the database: 45 pages changed since "
                     "its last commit; indexing them"),
            1u);
}

// The rebuild and the catch-up read pages in batches bounded by bytes; a row the index
// cannot take (an id beyond a document id) still moves the batch on, also when it is
// the whole batch.
TEST_F(IndexWriter, BatchesAreCutByBytesAndARejectedRowMovesThemOn) {
  const std::string text(3000, 'x');
  for (int i = 0; i < 12; ++i)
    storePage("http://r" + std::to_string(i) + ".ovra/", "Rows", text + " zulu", false);
  queryRows(db,
            "INSERT INTO web_health (id, url, page_title, full_content) OVERRIDING SYSTEM VALUE "
            "VALUES (4294967303, 'http://huge-id.ovra/', 'Rows', 'zulu')");
  // Three pages a batch, so that the last batch holds only the row the index cannot
  // take.
  search::setRebuildBatchBytesForTesting(7000);
  clearLog();
  search::start(path, *dbGlobal);
  indexed();
  EXPECT_EQ(found("zulu"), urls("http://r", 0, 12));
  EXPECT_EQ(logCount("[🔎 SEARCH] Search index built: 12 pages in "), 1u);

  search::stop();
  for (int i = 0; i < 12; ++i)
    storePage("http://r" + std::to_string(i) + ".ovra/", "Rows", text + " yankee", false);
  queryRows(db, "UPDATE web_health SET full_content = 'yankee' WHERE id = 4294967303");
  search::start(path, *dbGlobal);
  indexed();
  EXPECT_EQ(found("yankee"), urls("http://r", 0, 12));
}

// A full disk under the index: the commit fails, one line says so, and the pages are
// indexed once there is room again, without a restart.
TEST_F(IndexWriter, AFullDiskLosesNoPageOnceThereIsRoomAgain) {
  SmallDisk disk(4 << 20);
  path = disk.path() + "/search-index";
  search::start(path, *dbGlobal);
  indexed();
  disk.fill();
  clearLog();
  for (int i = 0; i < 60; ++i)
    storePage("http://full" + std::to_string(i) + ".ovra/", "Full",
              "words of a page stored while the disk is full " + std::to_string(i));
  EXPECT_FALSE(search::waitUntilIndexed(kIndexWait));
  EXPECT_TRUE(
      eventually([] { return logCount("[❌ SEARCH] Committing the search index failed: ") > 0; }));
  for (int i = 60; i < 80; ++i)
    storePage("http://full" + std::to_string(i) + ".ovra/", "Full",
              "more words " + std::to_string(i));
  disk.empty();
  // The writer tries again every 10 s; until it has caught up, waiting ends at once.
  EXPECT_TRUE(eventually([] { return search::waitUntilIndexed(std::chrono::milliseconds(100)); }));
  EXPECT_EQ(found("full"), urls("http://full", 0, 80));
  EXPECT_EQ(logCount("[❌ SEARCH] Committing the search index failed: "), 1u);
  EXPECT_EQ(logCount("[🔎 SEARCH] Search index caught up: "), 1u);

  // Still so after a restart.
  restart();
  EXPECT_EQ(found("full"), urls("http://full", 0, 80));
}

}  // namespace

// A database whose schema upgrade did not run has no change times: the writer cannot
// catch up, but it still indexes the pages that change while it runs.
TEST_F(IndexWriter, AnOlderSchemaStillIndexesNewPages) {
  search::start(path, *dbGlobal);
  indexed();
  storePage("http://old0.ovra/", "Old", "before");
  indexed();
  search::stop();
  queryRows(db,
            "DROP TRIGGER web_health_changed ON web_health; DROP FUNCTION web_health_changed();"
            " ALTER TABLE web_health DROP COLUMN changed_at");
  search::start(path, *dbGlobal);
  storePage("http://old1.ovra/", "Old", "afterupgradefailed");
  const bool ok = eventually([] { return !found("afterupgradefailed").empty(); }, 20);
  const auto hits = found("afterupgradefailed");
  search::stop();
  queryRows(db, readFile(std::string(ZV_SOURCE_DIR) + "/migrations/0008-page-changes.sql"));
  EXPECT_TRUE(ok) << "the writer is stuck in its catch-up";
  EXPECT_EQ(hits, std::set<std::string>{"http://old1.ovra/"});
  EXPECT_TRUE(logContains("[⚠️ SEARCH] The database has no page change times"));
}
