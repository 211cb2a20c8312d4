/*
 * Checks on a live PostgreSQL server how StatementBatch queues statements with exec and sends them
 * later: at run, ahead of a queryId, or when the batch is destroyed. run hands back one error text
 * per queued statement, empty for success, so a failure marks only its own entry. The batches work
 * on dbGlobal, which useFreshDatabase points at a new database, while queryValue reads the stored
 * rows back through the returned DBConfig.
 */
#include <gtest/gtest.h>

#include "store/batch.h"
#include "store/store.h"
#include "support/support.h"

using namespace testing_support;

namespace {

TEST(StatementBatch, StatementsRunInOrderAndEachOnItsOwn) {
  DBConfig db = useFreshDatabase("zv_batch_order");
  {
    StatementBatch batch(*dbGlobal);
    batch.exec(sql::kUpsertZone, {"first", "10.0.0.1"});
    batch.exec("INSERT INTO no_such_table VALUES (1)");  // fails at Parse
    batch.exec(sql::kUpsertZone, {"second", "10.0.0.2"});
    batch.exec(sql::kUpsertScrapedRecord, {"not a number", "a.ovra"});  // fails at run time
    batch.exec(sql::kUpsertZone, {"third", "10.0.0.3"});
    batch.exec("INSERT INTO no_such_table VALUES (1)");  // the same failed Parse again
    const std::vector<std::string> errors = batch.run();
    // Six queued, six entries: a failed statement keeps its slot, so errors[i] belongs to exec
    // number i, counting from 0.
    ASSERT_EQ(errors.size(), 6u);
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
    EXPECT_EQ(errors[2], "");
    EXPECT_NE(errors[3].find("bigint"), std::string::npos) << errors[3];
    EXPECT_EQ(errors[4], "");
    EXPECT_EQ(errors[5], errors[1]);
    EXPECT_TRUE(batch.run().empty());  // nothing left queued
  }
  // Every statement that could run did, each in its own transaction, in queue order.
  EXPECT_EQ(queryValue(db, "SELECT string_agg(zone_name, ',' ORDER BY id) FROM zones"),
            "first,second,third");
  // The statements are prepared on the connection like Pool's: a later exec reuses them.
  EXPECT_EQ(dbGlobal->exec(sql::kUpsertZone, {"fourth", "10.0.0.4"}).error(), "");
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones"), "4");
}

TEST(StatementBatch, QueryIdSendsWhatIsQueuedFirstAndReadsItsId) {
  DBConfig db = useFreshDatabase("zv_batch_ids");
  StatementBatch batch(*dbGlobal);
  batch.exec(sql::kUpsertZone, {"ovra", "10.0.0.1"});
  // The key is already in the queue, so this upsert must hit that row and return its id instead of
  // adding a second one.
  const auto zone = batch.queryId(sql::kUpsertZone, {"ovra", "10.0.0.9"});  // the row just queued
  ASSERT_TRUE(zone.ok()) << zone.error();
  EXPECT_EQ(std::to_string(*zone), queryValue(db, "SELECT id FROM zones WHERE zone_name = 'ovra'"));
  const auto record = batch.queryId(sql::kUpsertScrapedRecord, {*zone, "a.ovra"});
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(
      queryValue(db, "SELECT hostname FROM dns_records WHERE id = " + std::to_string(*record)),
      "a.ovra");

  const auto none = batch.queryId("SELECT id FROM zones WHERE false");
  EXPECT_FALSE(none.ok());
  // queryId has to deliver an id, so an empty result counts as a failure with a text of its own.
  EXPECT_EQ(none.error(), "no rows in result set");
  const auto failed = batch.queryId("SELECT id FROM no_such_table");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
}

TEST(StatementBatch, DestructionRunsWhatIsQueuedAndParametersAreCopied) {
  DBConfig db = useFreshDatabase("zv_batch_end");
  {
    StatementBatch batch(*dbGlobal);
    for (int i = 0; i < 50; ++i) {
      const std::string zone = "zone" + std::to_string(i);  // gone before the batch runs
      batch.exec(sql::kUpsertZone, {zone, "10.0.0.1"});
    }
    // queryValue reads through a connection of its own, so it sees only what the server has: 0
    // rows while all 50 upserts wait in the batch.
    EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones"), "0");  // not sent yet
  }
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones WHERE zone_name LIKE 'zone%'"), "50");
  // Equal counts mean that the batch has given its connection back to the pool.
  EXPECT_EQ(dbGlobal->idleConnections(), dbGlobal->openConnections());
}

TEST(StatementBatch, BatchesAfterTheServerDroppedEveryIdleConnectionSucceed) {
  DBConfig db = useFreshDatabase("zv_batch_dropped");
  dbGlobal->setMaxOpenConns(4);
  dbGlobal->setMaxIdleConns(4);
  fillPool(db, 4);
  EXPECT_EQ(queryValue(db,
                       "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
            "4");
  // Four batches for four dead connections, the most the pool may hold: a batch that meets one
  // must still get its statement through.
  for (int i = 0; i < 4; ++i) {
    StatementBatch batch(*dbGlobal);
    batch.exec(sql::kUpsertZone, {"zone" + std::to_string(i), "10.0.0.1"});
    const std::vector<std::string> errors = batch.run();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "") << i;
  }
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones"), "4");
  EXPECT_LE(dbGlobal->openConnections(), 4);
}

}  // namespace
