// The cycle history's migration: a database made under the first schema gains the
// table exactly as schema.sql creates it, and applying the migration again (or to a
// new database) changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/support.h"

using namespace testing_support;

namespace {

const std::string kMigration = std::string(ZV_SOURCE_DIR) + "/migrations/0003-scan-cycles.sql";

// Columns come in table order, so one in another place counts as a difference; indexes and
// constraints have no such order and are sorted by their text. The regclass cast fails when the
// table is missing, so call this only on a database that has it.
std::vector<Row> shape(const DBConfig& db) {
  auto columns =
      queryRows(db,
                "SELECT column_name, data_type, is_nullable, column_default, is_identity "
                "FROM information_schema.columns WHERE table_name = 'scan_cycles' "
                "ORDER BY ordinal_position");
  auto rest = queryRows(db,
                        "SELECT indexdef FROM pg_indexes WHERE tablename = 'scan_cycles' UNION ALL "
                        "SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                        "WHERE conrelid = 'scan_cycles'::regclass ORDER BY 1");
  columns.insert(columns.end(), rest.begin(), rest.end());
  return columns;
}

TEST(ScanCyclesMigration, BringsAnEarlierDatabaseToTheSchemaAndRunsTwice) {
  const std::string pid = std::to_string(getpid());
  const DBConfig current = freshDatabase("zv_cycles_current_" + pid);
  const std::string oldName = "zv_cycles_old_" + pid;
  queryRows(testCluster(), "DROP DATABASE IF EXISTS \"" + oldName + "\" WITH (FORCE)");
  queryRows(testCluster(), "CREATE DATABASE \"" + oldName + "\"");
  const DBConfig old = testCluster(oldName);
  queryRows(old, readFile(std::string(ZV_SOURCE_DIR) + "/tests/store/schema_initial.sql"));
  // The first schema must lack the table, or the migration would have nothing to add.
  EXPECT_EQ(queryValue(old, "SELECT count(*) FROM pg_tables WHERE tablename = 'scan_cycles'"), "0");

  queryRows(old, readFile(kMigration));
  // The row goes in between the two runs: a second run that dropped and recreated the table would
  // give the same shape but a count of 0.
  queryRows(
      old,
      "INSERT INTO scan_cycles (started, ended, outcome, duration_seconds, active, dead, skipped, "
      "media, links_dropped, classified, provider_failures, zones, hosts) VALUES (now(), now(), "
      "'complete', 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)");
  queryRows(old, readFile(kMigration));
  queryRows(current, readFile(kMigration));

  const auto want = shape(current);
  // Two empty lists would be equal too. The insert above already names 13 columns, and indexes and
  // constraints come on top.
  EXPECT_GE(want.size(), 15u);
  EXPECT_EQ(shape(old), want);
  EXPECT_EQ(queryValue(old, "SELECT count(*) FROM scan_cycles"), "1")
      << "a second run keeps the history";

  // The checks above are EXPECTs, which do not leave the test, so both databases are dropped after
  // a failed check as well.
  queryRows(testCluster(), "DROP DATABASE \"" + oldName + "\" WITH (FORCE)");
  queryRows(testCluster(), "DROP DATABASE \"zv_cycles_current_" + pid + "\" WITH (FORCE)");
}

}  // namespace
