/*
 * Runs Pool against a server, and against a port where none answers: opening, error texts,
 * connections shared among threads, and recovery after the server has dropped them. The last two
 * tests turn to the sql:: statements, for the popularity scores and for what a repeated upsert
 * keeps or replaces. Tests that need tables call useFreshDatabase first and then send statements
 * through dbGlobal, while queryValue and queryRows check the stored rows through the returned
 * DBConfig. Failures arrive as text in error(), which is empty on success.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scan/scan.h"
#include "store/store.h"
#include "support/support.h"

using namespace testing_support;

namespace {

TEST(Pool, MalformedConnectionStringIsRejectedAtOpen) {
  // The keyword port has no equals sign, so the string cannot be parsed. A server that does not
  // answer goes unnoticed at this point: the next test opens its pool without an error and fails
  // at the first use.
  auto pool = Pool::open("host=x port");
  EXPECT_FALSE(pool.ok());
  EXPECT_NE(pool.error(), "");
}

// The driver's text spans lines ("...refused\n\tIs the server running..."), one block
// per address tried; the error comes back as one line for the log.
TEST(Pool, PingFailsWithoutAServerAndNamesTheCauseOnOneLine) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    DBConfig db{host, "1", "postgres", "x", "none", "disable"};
    auto pool = Pool::open(db.GetConnString());
    ASSERT_TRUE(pool.ok()) << pool.error();
    for (const std::string& failed : {(*pool)->ping().error(), (*pool)->exec("SELECT 1").error()}) {
      EXPECT_NE(failed.find("Connection refused Is the server running on that host"),
                std::string::npos)
          << failed;
      EXPECT_EQ(failed.find_first_of("\n\r\t"), std::string::npos) << failed;
      EXPECT_EQ(failed.find("  "), std::string::npos) << failed;
      EXPECT_NE(failed.back(), ' ');
    }
    // A failed attempt must not stay counted, or failures would use up the limit on open
    // connections.
    EXPECT_EQ((*pool)->openConnections(), 0);
  }
}

TEST(Pool, EmptyPasswordNoLongerSwallowsTheDatabaseName) {
  DBConfig db = testCluster("postgres");
  // libpq skips blanks after an equals sign, so an empty password written without quotes would
  // take the next keyword and its value as the password.
  db.Password = "";
  auto pool = Pool::open(db.GetConnString());
  ASSERT_TRUE(pool.ok());
  std::string ping = (*pool)->ping().error();
  // The server asks for a password; the name is not taken as the password's value.
  EXPECT_NE(ping.find("password"), std::string::npos) << ping;
}

TEST(Pool, ConcurrentUpsertsOfOneKeyReadBackOneId) {
  DBConfig db = useFreshDatabase("zv_store_upserts");
  EXPECT_EQ(dbGlobal->ping().error(), "");
  dbGlobal->setMaxOpenConns(4);
  std::vector<int64_t> ids(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread writes its own element of a vector that no longer grows, so no lock is needed.
      // A failed upsert leaves -1, and the check that ids[0] is above 0 catches the case where all
      // sixteen fail alike.
      ids[i] = dbGlobal->queryId(sql::kUpsertZone, {"ovra", "10.0.0.1"}).valueOr(-1);
    });
  for (auto& t : threads) t.join();
  for (int64_t id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_GT(ids[0], 0);
  EXPECT_LE(dbGlobal->openConnections(), 4);
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones"), "1");
}

TEST(Pool, FailedStatementReportsTheServerMessage) {
  useFreshDatabase("zv_store_errors");
  auto r = dbGlobal->queryId("SELECT id FROM no_such_table");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("no_such_table"), std::string::npos) << r.error();
  EXPECT_EQ(r.error(), "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  auto rows = dbGlobal->query(sql::kSelectSubmitted);
  // The pool still serves statements after a failed one, and for query an empty result is a
  // success.
  EXPECT_EQ(rows.error(), "");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

TEST(Pool, StatementsAfterTheServerDroppedEveryIdleConnectionSucceed) {
  DBConfig db = useFreshDatabase("zv_store_dropped");
  dbGlobal->setMaxOpenConns(8);
  dbGlobal->setMaxIdleConns(8);
  // Eight connections must exist before the server ends them: the count below expects 8 besides
  // the session that asks.
  fillPool(db, 8);

  // What a server restart does to them.
  EXPECT_EQ(queryValue(db,
                       "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
            "8");
  for (int i = 0; i < 8; ++i) {
    const std::string zone = "zone" + std::to_string(i);
    EXPECT_EQ(dbGlobal->exec(sql::kUpsertZone, {zone, "10.0.0.1"}).error(), "") << zone;
  }
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones"), "8");
  EXPECT_LE(dbGlobal->openConnections(), 8);

  // When no new connection can be had either, the failure is reported, not lost.
  fillPool(db, 8);
  const std::string name = db.DBName;
  // New connections are barred before the old ones are ended, so the pool cannot reconnect in
  // between. Both statements run from another database, which the bar does not touch.
  queryRows(testCluster(), "ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
  queryRows(
      testCluster(),
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");
  std::string error = dbGlobal->exec(sql::kUpsertZone, {"zone8", "10.0.0.1"}).error();
  // The bar belongs to the database and not to a session, so it would stay in force if it were not
  // lifted here.
  queryRows(testCluster(), "ALTER DATABASE " + name + " ALLOW_CONNECTIONS true");
  EXPECT_NE(error.find("is not currently accepting connections"), std::string::npos) << error;
}

// Opening a connection costs far more than a short statement: callers that arrive
// together share the connections that come back instead of opening one each.
TEST(Pool, BurstOfShortStatementsSharesConnections) {
  useFreshDatabase("zv_store_burst");
  dbGlobal->setMaxOpenConns(150);
  dbGlobal->setMaxIdleConns(75);
  constexpr int kCallers = 32;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&] {
      // Holds each thread until all 32 have started, so that their first statements arrive
      // together.
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      for (int k = 0; k < 10; ++k) EXPECT_EQ(dbGlobal->exec("SELECT 1").error(), "");
    });
  for (auto& t : threads) t.join();
  EXPECT_GE(dbGlobal->openConnections(), 1);
  // The limits of 150 open and 75 idle lie far above 32 callers, so it is sharing, not a limit,
  // that has to keep the count at 16 or less.
  EXPECT_LE(dbGlobal->openConnections(), kCallers / 2);
  EXPECT_EQ(dbGlobal->idleConnections(), dbGlobal->openConnections());
}

TEST(PageRank, ScoresWeighLinksByCategory) {
  DBConfig db = useFreshDatabase("zv_store_pagerank");
  // A null category leaves the page unclassified.
  auto page = [&](const char* url, const char* category) {
    EXPECT_TRUE(dbGlobal->exec(sql::kUpsertPage, {int64_t{1}, url, 200, "t", true, "body"}).ok());
    if (category) {
      EXPECT_TRUE(dbGlobal->exec(sql::kUpdateClassification, {category, "s", "Active", url}).ok());
    }
  };
  page("http://game/", "Gaming");
  page("http://core/", "Core Services");
  page("http://plain/", nullptr);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(
        dbGlobal->exec(sql::kInsertLink, {"http://src" + std::to_string(i) + "/", "http://game/"})
            .ok());
  EXPECT_TRUE(dbGlobal->exec(sql::kInsertLink, {"http://a/", "http://plain/"}).ok());
  EXPECT_TRUE(dbGlobal->exec(sql::kInsertLink, {"http://b/", "http://plain/"}).ok());
  EXPECT_TRUE(dbGlobal->exec(sql::kInsertLink, {"http://b/", "http://plain/"})
                  .ok());  // a repeat counts once

  // The expected scores fit (links + 1) * weight: Gaming 3 * (4 + 1) = 15, Core Services 10 * (0 +
  // 1) = 10, unclassified 1 * (2 + 1) = 3.
  updatePageRank();
  EXPECT_EQ(queryValue(db, "SELECT pagerank_score FROM web_health WHERE url = 'http://game/'"),
            "15");
  EXPECT_EQ(queryValue(db, "SELECT pagerank_score FROM web_health WHERE url = 'http://core/'"),
            "10");
  EXPECT_EQ(queryValue(db, "SELECT pagerank_score FROM web_health WHERE url = 'http://plain/'"),
            "3");
}

TEST(Schema, RefreshRulesKeepIdsAndFirstServer) {
  DBConfig db = useFreshDatabase("zv_store_schema");
  auto first = dbGlobal->queryId(sql::kUpsertZone, {"ovra", "10.0.0.1"});
  auto again = dbGlobal->queryId(sql::kUpsertZone, {"ovra", "10.0.0.2"});
  ASSERT_TRUE(first.ok() && again.ok()) << first.error() << again.error();
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(queryValue(db, "SELECT dns_server_ip FROM zones"), "10.0.0.1");
  auto a1 = dbGlobal->queryId(sql::kUpsertRecord, {*first, "h.ovra.", "A", "10.0.0.5"});
  // A record's address is part of its key, so another address makes a second row; a zone's server
  // address is not, so the repeat above kept the id.
  auto a2 = dbGlobal->queryId(sql::kUpsertRecord, {*first, "h.ovra.", "A", "10.0.0.6"});
  ASSERT_TRUE(a1.ok() && a2.ok()) << a1.error() << a2.error();
  EXPECT_NE(*a1, *a2);
  EXPECT_GT(*a1, 0);

  EXPECT_TRUE(dbGlobal->exec(sql::kUpsertPage, {*a1, "http://h.ovra", 200, "t1", true, "x"}).ok());
  EXPECT_TRUE(
      dbGlobal->exec(sql::kUpdateClassification, {"Gaming", "s", "Active", "http://h.ovra"}).ok());
  EXPECT_TRUE(dbGlobal->exec(sql::kMarkPageDown, {"http://h.ovra"}).ok());
  EXPECT_EQ(queryValue(db, "SELECT activity_status || is_up::text FROM web_health"), "Downfalse");
  // Pages are keyed by URL: this upsert renews the title and the up flag, but the first record id
  // and the category stay.
  EXPECT_TRUE(dbGlobal->exec(sql::kUpsertPage, {*a2, "http://h.ovra", 200, "t2", true, "y"}).ok());
  auto row = queryRows(db, "SELECT dns_record_id, page_title, is_up, category FROM web_health");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], std::to_string(*a1));
  EXPECT_EQ(row[0][1], "t2");
  EXPECT_EQ(row[0][2], "t");
  EXPECT_EQ(row[0][3], "Gaming");
}

}  // namespace
