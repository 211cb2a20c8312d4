// Schema versions: what schema.sql records, what zevodavu-schema's upgrade applies to
// a new, an old and a half-migrated database, and how it fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/schema.h"
#include "store/store.h"
#include "support/support.h"

using namespace testing_support;

namespace {

// Reads the versions from the source folder, not from the list the program carries. A folder that
// cannot be used marks the test as failed and gives an empty list.
std::vector<int> sourceMigrations() {
  auto found = schema::migrationsIn(std::string(ZV_SOURCE_DIR) + "/migrations");
  EXPECT_TRUE(found.ok()) << found.error();
  std::vector<int> versions;
  for (const auto& m : found.valueOr({})) versions.push_back(m.version);
  return versions;
}

// Makes the parent folders first, as a stream does not create them. The temporary stream closes at
// the end of its statement, so the text is written out before the caller goes on.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Each test that needs a database gets one of its own with its own pool, apart from dbGlobal.
// database() has to run before upgrade(), which dereferences pool, and said holds the lines of the
// latest upgrade only.
class SchemaVersions : public ::testing::Test {
 protected:
  // An empty database of the test's own, with `schemaFile` applied when given.
  DBConfig database(const std::string& schemaFile = "") {
    queryRows(testCluster(), "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
    queryRows(testCluster(), "CREATE DATABASE \"" + name + "\"");
    DBConfig db = testCluster(name);
    if (!schemaFile.empty()) queryRows(db, readFile(std::string(ZV_SOURCE_DIR) + "/" + schemaFile));
    auto opened = Pool::open(db.GetConnString());
    EXPECT_TRUE(opened.ok()) << opened.error();
    pool = std::move(*opened);
    return db;
  }
  Result<std::vector<int>> upgrade(const std::string& folder = ZV_SOURCE_DIR) {
    said.clear();
    return schema::upgrade(*pool, folder,
                           [this](const std::string& line) { said.push_back(line); });
  }
  void TearDown() override {
    // Closes the pool's connections before their database is dropped.
    pool.reset();
    queryRows(testCluster(), "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
  }

  const std::string name = "schema_versions_" + std::to_string(getpid());
  std::unique_ptr<Pool> pool;
  std::vector<std::string> said;
};

TEST_F(SchemaVersions, ThisBuildKnowsEveryMigrationFile) {
  // The vectors are compared in order, so a migration known to only one side, the program or the
  // folder, fails here.
  EXPECT_EQ(schema::knownVersions(), sourceMigrations());
  EXPECT_FALSE(schema::knownVersions().empty());
}

// schema.sql is every migration: a database made with it lacks none of them, and
// upgrade has nothing to apply.
TEST_F(SchemaVersions, ADatabaseMadeWithSchemaSqlRecordsEveryMigration) {
  database("schema.sql");
  auto applied = schema::appliedVersions(*pool);
  ASSERT_TRUE(applied.ok()) << applied.error();
  // Checks against the folder and names the version at fault, where missingVersions below only
  // gives a list.
  for (int v : sourceMigrations())
    EXPECT_TRUE(std::count(applied->begin(), applied->end(), v)) << "schema.sql lacks " << v;
  auto missing = schema::missingVersions(*pool);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(*missing, std::vector<int>{});
  auto done = upgrade();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, std::vector<int>{});
  EXPECT_EQ(said, std::vector<std::string>{});
}

TEST_F(SchemaVersions, AnEmptyDatabaseGetsSchemaSqlAndNothingElse) {
  DBConfig db = database();
  auto done = upgrade();
  ASSERT_TRUE(done.ok()) << done.error();
  // The returned list holds migrations only; schema.sql itself shows up just in the reported
  // lines.
  EXPECT_EQ(*done, std::vector<int>{});
  EXPECT_EQ(said, std::vector<std::string>{"applied schema.sql"});
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM web_health"), "0");
  EXPECT_EQ(*schema::missingVersions(*pool), std::vector<int>{});
}

// A database from before schema_version records nothing: every file runs again, in
// order, and each is recorded, those before the table's own file as well.
TEST_F(SchemaVersions, ADatabaseWithoutTheTableGetsEveryMigrationOnce) {
  DBConfig db = database("tests/store/schema_initial.sql");
  // A database without the schema_version table reads as one with nothing applied, not as an
  // error.
  EXPECT_EQ(*schema::appliedVersions(*pool), std::vector<int>{});
  EXPECT_EQ(*schema::missingVersions(*pool), schema::knownVersions());

  auto done = upgrade();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, sourceMigrations());
  // An ASSERT, because front() below needs at least one line.
  ASSERT_EQ(said.size(), sourceMigrations().size());
  EXPECT_EQ(said.front(), "applied 0001-url-digest-indexes.sql");
  EXPECT_EQ(*schema::appliedVersions(*pool), sourceMigrations());
  EXPECT_EQ(*schema::missingVersions(*pool), std::vector<int>{});
  // The digest index of the first migration is there: it really ran.
  EXPECT_EQ(queryValue(db,
                       "SELECT count(*) FROM pg_indexes WHERE indexname = "
                       "'web_links_url_digests'"),
            "1");

  done = upgrade();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, std::vector<int>{});

  // One number lost (a migration merged beside a later one): just that file runs.
  queryRows(db, "DELETE FROM schema_version WHERE version = 3");
  EXPECT_EQ(*schema::missingVersions(*pool), std::vector<int>{3});
  done = upgrade();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, std::vector<int>{3});
  EXPECT_EQ(said, std::vector<std::string>{"applied 0003-scan-cycles.sql"});
}

// A file that fails leaves nothing of itself and is not recorded; those before it
// are.
TEST_F(SchemaVersions, AFailingMigrationStopsTheUpgradeAndLeavesNoTrace) {
  // The real migrations are recorded already and the temporary folder has none of them; numbers
  // from 901 up keep the test's files apart from the real ones.
  DBConfig db = database("schema.sql");
  TempDir dir;
  std::filesystem::copy_file(std::string(ZV_SOURCE_DIR) + "/schema.sql",
                             dir.path() + "/schema.sql");
  writeFile(dir.path() + "/migrations/0901-good.sql", "CREATE TABLE good (x int);");
  // The table half is created before the call that fails, so its absence later shows that the file
  // was undone as a whole.
  writeFile(dir.path() + "/migrations/0902-bad.sql",
            "CREATE TABLE half (x int);\nSELECT no_such_function();");
  writeFile(dir.path() + "/migrations/0903-later.sql", "CREATE TABLE later (x int);");
  writeFile(dir.path() + "/migrations/README", "not a migration");

  auto done = upgrade(dir.path());
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(
      done.error().starts_with("0902-bad.sql: ERROR: function no_such_function() does "
                               "not exist"))
      << done.error();
  EXPECT_EQ(said, std::vector<std::string>{"applied 0901-good.sql"});
  // 901 is recorded and 902 is not: a file that succeeded keeps its record when the next one
  // fails.
  EXPECT_EQ(queryValue(db,
                       "SELECT string_agg(version::text, ',' ORDER BY version) FROM "
                       "schema_version WHERE version > 900"),
            "901");
  // to_regclass gives null for an unknown name, where a cast to regclass would raise an error.
  EXPECT_EQ(queryValue(db, "SELECT to_regclass('half') IS NULL AND to_regclass('later') IS NULL"),
            "t");
}

TEST_F(SchemaVersions, MigrationFoldersThatCannotBeUsed) {
  TempDir dir;
  // 0004 and 4 are the same number, so these two files clash although their names differ; the
  // message pads the number to four digits.
  writeFile(dir.path() + "/0004-a.sql", "");
  writeFile(dir.path() + "/4-b.sql", "");
  auto twice = schema::migrationsIn(dir.path());
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().find("two migrations numbered 0004"), std::string::npos) << twice.error();

  auto missing = schema::migrationsIn(dir.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/none: "), std::string::npos) << missing.error();

  std::filesystem::remove(dir.path() + "/4-b.sql");
  // No dash and name after the number, no number in front, no .sql ending: each of the three is
  // passed over without an error.
  for (const char* ignored : {"0005.sql", "x-0006.sql", "0007-notes.txt"})
    writeFile(dir.path() + "/" + ignored, "");
  auto one = schema::migrationsIn(dir.path());
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].version, 4);
}

}  // namespace
