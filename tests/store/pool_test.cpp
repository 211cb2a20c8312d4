#include <gtest/gtest.h>

#include <thread>

#include "scan/scan.h"
#include "store/store.h"
#include "support/support.h"

using namespace testing_support;

namespace {

TEST(Pool, MalformedConnectionStringIsRejectedAtOpen) {
  std::string error;
  EXPECT_EQ(Pool::open("host=x port", error), nullptr);
  EXPECT_NE(error, "");
}

// The driver's text spans lines ("...refused\n\tIs the server running..."), one block
// per address tried; the error comes back as one line for the log.
TEST(Pool, PingFailsWithoutAServerAndNamesTheCauseOnOneLine) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    DBConfig db{host, "1", "postgres", "x", "none", "disable"};
    std::string error;
    auto pool = Pool::open(db.GetConnString(), error);
    ASSERT_NE(pool, nullptr) << error;
    for (const std::string& failed : {pool->ping(), pool->exec("SELECT 1")}) {
      EXPECT_NE(failed.find("Connection refused Is the server running on that host"),
                std::string::npos)
          << failed;
      EXPECT_EQ(failed.find_first_of("\n\r\t"), std::string::npos) << failed;
      EXPECT_EQ(failed.find("  "), std::string::npos) << failed;
      EXPECT_NE(failed.back(), ' ');
    }
    EXPECT_EQ(pool->openConnections(), 0);
  }
}

TEST(Pool, EmptyPasswordNoLongerSwallowsTheDatabaseName) {
  DBConfig db = testCluster("postgres");
  db.Password = "";
  std::string error;
  auto pool = Pool::open(db.GetConnString(), error);
  ASSERT_NE(pool, nullptr);
  std::string ping = pool->ping();
  // The server asks for a password; the name is not taken as the password's value.
  EXPECT_NE(ping.find("password"), std::string::npos) << ping;
}

TEST(Pool, ConcurrentUpsertsOfOneKeyReadBackOneId) {
  DBConfig db = useFreshDatabase("zv_store_upserts");
  EXPECT_EQ(dbGlobal->ping(), "");
  dbGlobal->setMaxOpenConns(4);
  std::vector<int64_t> ids(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] {
      ids[i] = dbGlobal->queryId(sql::kUpsertZone, {"ovra", "10.0.0.1"}).id.value_or(-1);
    });
  for (auto& t : threads) t.join();
  for (int64_t id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_GT(ids[0], 0);
  EXPECT_LE(dbGlobal->openConnections(), 4);
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones"), "1");
}

TEST(Pool, FailedStatementReportsTheServerMessage) {
  useFreshDatabase("zv_store_errors");
  IdResult r = dbGlobal->queryId("SELECT id FROM no_such_table");
  EXPECT_FALSE(r.id.has_value());
  EXPECT_NE(r.error.find("no_such_table"), std::string::npos) << r.error;
  EXPECT_EQ(r.error, "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  auto rows = dbGlobal->query(sql::kSelectSubmitted);
  EXPECT_EQ(rows.error, "");
  EXPECT_TRUE(rows.rows.empty());
}

TEST(Pool, StatementsAfterTheServerDroppedEveryIdleConnectionSucceed) {
  DBConfig db = useFreshDatabase("zv_store_dropped");
  dbGlobal->setMaxOpenConns(8);
  dbGlobal->setMaxIdleConns(8);
  auto fillPool = [] {  // eight connections at once, then all idle
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([] { EXPECT_EQ(dbGlobal->exec("SELECT pg_sleep(0.2)"), ""); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(dbGlobal->idleConnections(), 8);
  };
  fillPool();

  // What a server restart does to them.
  EXPECT_EQ(queryValue(db, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                           "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
            "8");
  for (int i = 0; i < 8; ++i) {
    const std::string zone = "zone" + std::to_string(i);
    EXPECT_EQ(dbGlobal->exec(sql::kUpsertZone, {zone, "10.0.0.1"}), "") << zone;
  }
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones"), "8");
  EXPECT_LE(dbGlobal->openConnections(), 8);

  // When no new connection can be had either, the failure is reported, not lost.
  fillPool();
  const std::string name = db.DBName;
  queryRows(testCluster(), "ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
  queryRows(testCluster(),
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");
  std::string error = dbGlobal->exec(sql::kUpsertZone, {"zone8", "10.0.0.1"});
  queryRows(testCluster(), "ALTER DATABASE " + name + " ALLOW_CONNECTIONS true");
  EXPECT_NE(error.find("is not currently accepting connections"), std::string::npos) << error;
}

TEST(PageRank, ScoresWeighLinksByCategory) {
  DBConfig db = useFreshDatabase("zv_store_pagerank");
  auto page = [&](const char* url, const char* category) {
    dbGlobal->exec(sql::kUpsertPage, {int64_t{1}, url, 200, "t", true, "body"});
    if (category) dbGlobal->exec(sql::kUpdateClassification, {category, "s", "Active", url});
  };
  page("http://game/", "Gaming");
  page("http://core/", "Core Services");
  page("http://plain/", nullptr);
  for (int i = 0; i < 4; ++i)
    dbGlobal->exec(sql::kInsertLink, {"http://src" + std::to_string(i) + "/", "http://game/"});
  dbGlobal->exec(sql::kInsertLink, {"http://a/", "http://plain/"});
  dbGlobal->exec(sql::kInsertLink, {"http://b/", "http://plain/"});
  dbGlobal->exec(sql::kInsertLink, {"http://b/", "http://plain/"});  // a repeat counts once

  updatePageRank();
  EXPECT_EQ(queryValue(db, "SELECT pagerank_score FROM web_health WHERE url = 'http://game/'"), "15");
  EXPECT_EQ(queryValue(db, "SELECT pagerank_score FROM web_health WHERE url = 'http://core/'"), "10");
  EXPECT_EQ(queryValue(db, "SELECT pagerank_score FROM web_health WHERE url = 'http://plain/'"), "3");
}

TEST(Schema, RefreshRulesKeepIdsAndFirstServer) {
  DBConfig db = useFreshDatabase("zv_store_schema");
  auto first = dbGlobal->queryId(sql::kUpsertZone, {"ovra", "10.0.0.1"});
  auto again = dbGlobal->queryId(sql::kUpsertZone, {"ovra", "10.0.0.2"});
  EXPECT_EQ(first.id, again.id);
  EXPECT_EQ(queryValue(db, "SELECT dns_server_ip FROM zones"), "10.0.0.1");
  auto a1 = dbGlobal->queryId(sql::kUpsertRecord, {*first.id, "h.ovra.", "A", "10.0.0.5"});
  auto a2 = dbGlobal->queryId(sql::kUpsertRecord, {*first.id, "h.ovra.", "A", "10.0.0.6"});
  EXPECT_NE(a1.id, a2.id);
  EXPECT_GT(*a1.id, 0);

  dbGlobal->exec(sql::kUpsertPage, {*a1.id, "http://h.ovra", 200, "t1", true, "x"});
  dbGlobal->exec(sql::kUpdateClassification, {"Gaming", "s", "Active", "http://h.ovra"});
  dbGlobal->exec(sql::kMarkPageDown, {"http://h.ovra"});
  EXPECT_EQ(queryValue(db, "SELECT activity_status || is_up::text FROM web_health"), "Downfalse");
  dbGlobal->exec(sql::kUpsertPage, {*a2.id, "http://h.ovra", 200, "t2", true, "y"});
  auto row = queryRows(db, "SELECT dns_record_id, page_title, is_up, category FROM web_health");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], std::to_string(*a1.id));
  EXPECT_EQ(row[0][1], "t2");
  EXPECT_EQ(row[0][2], "t");
  EXPECT_EQ(row[0][3], "Gaming");
}

}  // namespace
