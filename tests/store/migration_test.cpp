// The migrations in migrations/ move a database made under the first schema.sql
// (kept as tests/store/schema_initial.sql) to the current schema.sql, as zevodavu-schema
// applies them to a database that records none: all of them, in file-name order, and
// any number of times.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "store/store.h"
#include "support/support.h"

using namespace testing_support;

namespace {

// The directory is listed in no set order, so the paths are sorted; they share one folder, which
// makes path order the same as file-name order. Entries without the .sql extension are left out.
std::vector<std::string> migrationFiles() {
  std::vector<std::string> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ZV_SOURCE_DIR) + "/migrations"))
    if (entry.path().extension() == ".sql") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Each file goes to the server as one string on a connection of its own, so session settings made
// in one file do not reach the next. A failing statement makes queryRows throw, and the later
// files are not run.
void applyMigrations(const DBConfig& db) {
  for (const std::string& file : migrationFiles()) queryRows(db, readFile(file));
}

// Drops a database of this name first, so that one left by an earlier run cannot mix with the new
// one. DROP and CREATE DATABASE go in separate calls because PostgreSQL refuses them inside a
// transaction, and several statements in one string run as one.
DBConfig databaseFrom(const std::string& name, const std::string& schemaFile) {
  queryRows(testCluster(), "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
  queryRows(testCluster(), "CREATE DATABASE \"" + name + "\"");
  DBConfig db = testCluster(name);
  queryRows(db, readFile(std::string(ZV_SOURCE_DIR) + "/" + schemaFile));
  return db;
}

// Also works for a name that was never created, which TearDown relies on: some tests make just one
// of the two databases.
void dropDatabase(const std::string& name) {
  queryRows(testCluster(), "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
}

// A URL of `length` bytes that does not compress.
std::string longURL(size_t length, uint32_t seed) {
  std::string url = "http://h.ovra/";
  // The same seed gives the same URL. The shift comes before the mask, so the index is 0 to 31 and
  // picks from a to z and 0 to 5. Seed 1 becomes 1103527590; shifted by 16 that is 16838, whose
  // low five bits are 6, the letter g.
  while (url.size() < length)
    url += "abcdefghijklmnopqrstuvwxyz0123456789"[(seed = seed * 1103515245 + 12345) >> 16 & 31];
  return url;
}

// What a schema is made of, as text to compare: tables and columns, views, indexes,
// constraints and functions of the public schema.
std::vector<Row> shapeOf(const DBConfig& db) {
  // Rows hold a kind and a text and are sorted by both, so neither the order in which things were
  // created nor the position of a column in its table matters. Index names are compared, as part
  // of indexdef; constraint names are not. The coalesce keeps columns without a default readable,
  // since joining NULL would make the whole text NULL.
  return queryRows(
      db,
      "SELECT 'column', table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable "
      "|| "
      "' ' || coalesce(column_default, '') FROM information_schema.columns WHERE table_schema = "
      "'public' "
      "UNION ALL SELECT 'index', indexdef FROM pg_indexes WHERE schemaname = 'public' "
      "UNION ALL SELECT 'constraint', conrelid::regclass || ' ' || pg_get_constraintdef(oid) "
      "FROM pg_constraint WHERE connamespace = 'public'::regnamespace "
      "UNION ALL SELECT 'view', viewname || ' ' || definition FROM pg_views "
      "WHERE schemaname = 'public' "
      "UNION ALL SELECT 'function', pg_get_functiondef(p.oid) FROM pg_proc p "
      "WHERE pronamespace = 'public'::regnamespace ORDER BY 1, 2");
}

// Gives each test up to two databases, named after the process so that tests running side by side
// do not drop each other's. TearDown runs after a failed ASSERT too, so they are dropped then as
// well.
class Migrations : public ::testing::Test {
 protected:
  void TearDown() override {
    // The pool goes first: the forced drop would cut connections it still holds.
    dbGlobal.reset();
    dropDatabase(oldName);
    dropDatabase(newName);
  }
  const std::string oldName = "migrations_old_" + std::to_string(getpid());
  const std::string newName = "migrations_new_" + std::to_string(getpid());
};

// Fills the first schema through the store's own statements, keeps the data as text, migrates
// twice and compares, then shows that inserts the first schema refused now succeed.
TEST_F(Migrations, MoveAFilledDatabaseToTheCurrentSchemaKeepingEveryRow) {
  ASSERT_FALSE(migrationFiles().empty());
  DBConfig db = databaseFrom(oldName, "tests/store/schema_initial.sql");
  auto opened = Pool::open(db.GetConnString());
  ASSERT_TRUE(opened.ok()) << opened.error();
  dbGlobal = std::move(*opened);

  // The returned ids link the rows: the record belongs to the zone and the page to the record, so
  // they are made in this order.
  const int64_t zone = *dbGlobal->queryId(sql::kUpsertZone, {"ovra", "10.0.0.1"});
  const int64_t record =
      *dbGlobal->queryId(sql::kUpsertRecord, {zone, "www.ovra.", "A", "10.0.0.5"});
  ASSERT_EQ(
      dbGlobal->exec(sql::kUpsertPage, {record, "http://www.ovra/", 200, "Title", true, "text"})
          .error(),
      "");
  // The page is found by its URL, the last parameter, so it has to be stored already.
  ASSERT_EQ(
      dbGlobal->exec(sql::kUpdateClassification, {"Gaming", "s", "Active", "http://www.ovra/"})
          .error(),
      "");
  // Fifty different sources with one target: the popularity check at the end counts these links.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(dbGlobal
                  ->exec(sql::kInsertLink,
                         {"http://p" + std::to_string(i) + ".ovra/", "http://www.ovra/"})
                  .error(),
              "");
  ASSERT_EQ(
      dbGlobal->exec(sql::kInsertLink, {"http://a.ovra/back\\slash", "http://www.ovra/é"}).error(),
      "");
  ASSERT_EQ(dbGlobal->exec(sql::kInsertMedia, {"http://www.ovra/", "http://www.ovra/i.png", "alt"})
                .error(),
            "");
  ASSERT_EQ(
      queryValue(db, "INSERT INTO submitted_urls (url) VALUES ('http://x.ovra/') RETURNING 1"),
      "1");

  // What the first schema loses: a link or an image between long URLs.
  const std::string source = longURL(3000, 1), target = longURL(3000, 2);
  EXPECT_NE(dbGlobal->exec(sql::kInsertLink, {source, target}).error().find("index row size"),
            std::string::npos);
  EXPECT_NE(dbGlobal->exec(sql::kInsertMedia, {source, target, ""}).error().find("index row size"),
            std::string::npos);

  // Names only columns found both before and after the migrations, so one query serves both sides.
  // It includes the ids of zones, records and submitted URLs, which must therefore stay the same.
  const std::string dataSql =
      "SELECT 'zone', zone_name || ' ' || dns_server_ip || ' ' || id FROM zones "
      "UNION ALL SELECT 'record', id || ' ' || zone_id || ' ' || hostname || ' ' || value FROM "
      "dns_records "
      "UNION ALL SELECT 'page', url || ' ' || dns_record_id || ' ' || page_title || ' ' || "
      "category FROM web_health "
      "UNION ALL SELECT 'link', source_url || ' ' || target_url FROM web_links "
      "UNION ALL SELECT 'media', source_url || ' ' || media_url || ' ' || alt_text FROM "
      "media_files "
      "UNION ALL SELECT 'submitted', id || ' ' || url FROM submitted_urls ORDER BY 1, 2";
  const std::vector<Row> before = queryRows(db, dataSql);
  // One zone, one record, one page, 51 links (the fifty and the one with the backslash), one image
  // and one submitted URL make 56. The two refused inserts left no row.
  ASSERT_EQ(before.size(), 56u);

  dbGlobal.reset();  // a migration runs with the daemon stopped
  applyMigrations(db);
  applyMigrations(db);  // each file may run again
  EXPECT_EQ(queryRows(db, dataSql), before);

  opened = Pool::open(db.GetConnString());
  ASSERT_TRUE(opened.ok()) << opened.error();
  dbGlobal = std::move(*opened);
  EXPECT_EQ(dbGlobal->exec(sql::kInsertLink, {source, target}).error(), "");
  // The same pair again must give neither an error nor a second row; the counts below check the
  // latter.
  EXPECT_EQ(dbGlobal->exec(sql::kInsertLink, {source, target}).error(), "");
  EXPECT_EQ(dbGlobal->exec(sql::kInsertLink, {"http://p0.ovra/", "http://www.ovra/"}).error(),
            "");  // still one row
  EXPECT_EQ(dbGlobal->exec(sql::kInsertMedia, {source, target, ""}).error(), "");
  EXPECT_EQ(dbGlobal->exec(sql::kInsertMedia, {source, target, "again"}).error(), "");
  // The 51 links from before and the long one; the repeats added none.
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM web_links"), "52");
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM web_links WHERE source_url = '" + source + "'"),
            "1");
  // The first alt text stays, so the insert with "again" changed nothing. queryValue throws unless
  // exactly one row comes back, which also shows that the image is stored once.
  EXPECT_EQ(queryValue(db, "SELECT alt_text FROM media_files WHERE media_url = '" + target + "'"),
            "");

  // The popularity update still counts every link by its target.
  EXPECT_EQ(dbGlobal->exec(sql::kInsertLink, {source, "http://www.ovra/"}).error(), "");
  EXPECT_EQ(dbGlobal->exec(sql::kUpdatePageRank).error(), "");
  // The score rests on 51 links to this page: fifty from the numbered hosts and the one from the
  // long source added just above.
  EXPECT_EQ(queryValue(db, "SELECT pagerank_score FROM web_health WHERE url = 'http://www.ovra/'"),
            "156");
}

// Compares the two ways to the current schema, so a change made only in schema.sql or only in a
// migration fails here.
TEST_F(Migrations, GiveTheSameSchemaAsSchemaSql) {
  DBConfig migrated = databaseFrom(oldName, "tests/store/schema_initial.sql");
  applyMigrations(migrated);
  DBConfig fresh = databaseFrom(newName, "schema.sql");
  EXPECT_EQ(shapeOf(migrated), shapeOf(fresh));
  // and a new database passes through them unchanged
  const std::vector<Row> shape = shapeOf(fresh);
  applyMigrations(fresh);
  EXPECT_EQ(shapeOf(fresh), shape);
}

// A database filled under the schema that kept the text search words in web_health
// loses them (column, trigger, GIN indexes, pair index, configuration) and keeps every
// page, each with an id of its own; the crawl's and classification's statements then
// store titles and summaries of any size.
TEST_F(Migrations, TakeTheTextSearchWordsOutOfADatabaseThatHasThem) {
  DBConfig db = databaseFrom(oldName, "tests/store/schema_text_search.sql");
  auto opened = Pool::open(db.GetConnString());
  ASSERT_TRUE(opened.ok()) << opened.error();
  dbGlobal = std::move(*opened);
  for (const char* url : {"http://a.ovra/", "http://b.ovra/", "http://c.ovra/"}) {
    ASSERT_EQ(dbGlobal->exec(sql::kUpsertPage, {1, url, 200, "Φόρουμ της Αθήνας", true, "κείμενο"})
                  .error(),
              "");
    ASSERT_EQ(
        dbGlobal->exec(sql::kUpdateClassification, {"Other", "σύνοψη", "Active", url}).error(), "");
  }
  // Fills the search words where they are still missing, so that the migrations have to remove a
  // column that holds data.
  queryRows(db,
            "UPDATE web_health SET search_doc = zv_search_document(page_title, ai_summary, "
            "full_content) WHERE search_doc IS NULL");
  ASSERT_EQ(queryValue(db, "SELECT count(*) FROM web_health WHERE search_doc IS NOT NULL"), "3");
  // Leaves out search_doc, which is gone afterwards, and the ids, which are checked on their own
  // below.
  const std::string dataSql =
      "SELECT url || ' ' || page_title || ' ' || full_content || ' ' || ai_summary FROM "
      "web_health ORDER BY 1";
  const std::vector<Row> before = queryRows(db, dataSql);

  dbGlobal.reset();
  applyMigrations(db);
  applyMigrations(db);
  EXPECT_EQ(queryRows(db, dataSql), before);
  EXPECT_EQ(queryValue(db, "SELECT count(DISTINCT id) FROM web_health WHERE id IS NOT NULL"), "3");
  // Adds up counts that cannot be negative, so 0 means that each of them is 0. Triggers PostgreSQL
  // makes itself, as for foreign keys, are skipped, and web_health_changed is allowed to exist.
  // The backslash makes the underscore in the LIKE pattern literal; without it, it would match any
  // character.
  EXPECT_EQ(queryValue(db,
                       "SELECT (SELECT count(*) FROM pg_trigger WHERE NOT tgisinternal AND "
                       "tgname <> 'web_health_changed') + "
                       "(SELECT count(*) FROM pg_ts_config WHERE cfgname = 'zv_search') + "
                       "(SELECT count(*) FROM pg_ts_dict WHERE dictname = 'zv_search_words') + "
                       "(SELECT count(*) FROM pg_proc WHERE proname LIKE 'zv\\_%') + "
                       "(SELECT count(*) FROM pg_proc WHERE proname = 'web_health_search_doc') + "
                       "(SELECT count(*) FROM information_schema.columns WHERE column_name = "
                       "'search_doc')"),
            "0");
  EXPECT_EQ(shapeOf(db), shapeOf(databaseFrom(newName, "schema.sql")));

  opened = Pool::open(db.GetConnString());
  ASSERT_TRUE(opened.ok()) << opened.error();
  dbGlobal = std::move(*opened);
  const std::string hugeTitle(1'200'000, 't');
  // size() counts bytes, not letters: the word has six two-byte letters and a space, 13 bytes, so
  // the loop stops after 80,000 repeats at 1,040,000 bytes.
  std::string hugeSummary;
  while (hugeSummary.size() < 1'040'000) hugeSummary += "σύνοψη ";
  EXPECT_EQ(
      dbGlobal->exec(sql::kUpsertPage, {1, "http://d.ovra/", 200, hugeTitle, true, "x"}).error(),
      "");
  EXPECT_EQ(
      dbGlobal->exec(sql::kUpdateClassification, {"Other", hugeSummary, "Active", "http://a.ovra/"})
          .error(),
      "");
  // The three old pages and the one inserted after the migrations: a new page also gets an id of
  // its own.
  EXPECT_EQ(queryValue(db, "SELECT count(DISTINCT id) FROM web_health"), "4");
}

TEST_F(Migrations, ThePopularityUpdateCanUseTheTargetIndex) {
  DBConfig db = databaseFrom(newName, "schema.sql");
  // On a nearly empty table the planner would prefer a sequential scan, so that is discouraged
  // first. The setting lasts for the connection, hence one string; the rows returned are those of
  // the last statement, the plan. EXPLAIN alone does not run the update.
  const std::vector<Row> plan =
      queryRows(db, std::string("SET enable_seqscan = off; EXPLAIN ") + sql::kUpdatePageRank);
  std::string text;
  for (const Row& line : plan) text += line[0].value_or("") + "\n";
  // A bitmap index scan prints "on" before the index name, a plain index scan "using", so this
  // text matches the bitmap form.
  EXPECT_NE(text.find("on web_links_target_url"), std::string::npos) << text;
}

}  // namespace

// The network's history on a database filled under the schema before it: its hosts and
// pages are known from before the history (no first cycle), so the first cycle after
// the upgrade reports only what is really new, and applying the file again seeds
// nothing twice.
TEST_F(Migrations, TheHistoryKnowsTheHostsAndPagesOfAnUpgradedDatabase) {
  DBConfig db = databaseFrom(oldName, "tests/store/schema_initial.sql");
  // File names are compared as text: "0011_x.sql" sorts before "0012" and "0012_x.sql" after it,
  // being longer. This loop takes the files before the history, the later one the rest.
  for (const std::string& file : migrationFiles())
    if (std::filesystem::path(file).filename().string() < "0012") queryRows(db, readFile(file));
  // Proves that the split is right: to_regclass gives NULL for a table that does not exist yet.
  ASSERT_EQ(queryValue(db, "SELECT to_regclass('public.host_history') IS NULL"), "t");
  auto opened = Pool::open(db.GetConnString());
  ASSERT_TRUE(opened.ok()) << opened.error();
  dbGlobal = std::move(*opened);
  const int64_t zone = *dbGlobal->queryId(sql::kUpsertZone, {"ovra", "10.0.0.1"});
  const int64_t discovered = *dbGlobal->queryId(sql::kUpsertDiscoveredZone);
  const int64_t www = *dbGlobal->queryId(sql::kUpsertRecord, {zone, "www.ovra.", "A", "10.0.0.5"});
  const int64_t linked = *dbGlobal->queryId(sql::kUpsertScrapedRecord, {discovered, "linked.ovra"});
  for (const auto& [record, url] : std::vector<std::pair<int64_t, std::string>>{
           {www, "http://www.ovra/"}, {www, "http://www.ovra/a"}, {linked, "http://linked.ovra/"}})
    ASSERT_EQ(dbGlobal->exec(sql::kUpsertPage, {record, url, 200, "T", true, "text"}).error(), "");
  // A host that is gone for good: not seen again after the upgrade.
  ASSERT_NE(dbGlobal->queryId(sql::kUpsertRecord, {zone, "old.ovra.", "A", "10.0.0.9"}).error(),
            "x");
  dbGlobal.reset();
  queryRows(
      db,
      "UPDATE dns_records SET last_seen = now() - interval '1 day' WHERE hostname = 'old.ovra.'");

  for (const std::string& file : migrationFiles())
    if (std::filesystem::path(file).filename().string() >= "0012") {
      queryRows(db, readFile(file));
      queryRows(db, readFile(file));  // again: nothing seeded twice
    }
  // The hosts appear without the final dot. A first_cycle of NULL is shown as "-", since joining
  // NULL would drop the host from the list unnoticed.
  EXPECT_EQ(
      queryValue(db,
                 "SELECT string_agg(host || ' ' || zone || ' ' || coalesce(first_cycle::text, "
                 "'-') || ' ' || answered_last, ',' ORDER BY host) FROM history_hosts"),
      "linked.ovra ovra - true,old.ovra ovra - false,www.ovra ovra - true");
  // count(*) counts rows and count(first_cycle) skips NULL, so "3 0" means three pages, none tied
  // to a cycle.
  EXPECT_EQ(queryValue(db, "SELECT count(*) || ' ' || count(first_cycle) FROM history_pages"),
            "3 0");

  // The first cycle after the upgrade: the known hosts are not new, a new one is.
  queryRows(db,
            "INSERT INTO scan_cycles (started, ended, outcome, duration_seconds, active, dead, "
            "skipped, media, links_dropped, classified, provider_failures, zones, hosts) VALUES "
            "(now() - interval '1 minute', now(), 'complete', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
  // Written with plain SQL because the pool was released before the migrations. This is the one
  // host that the history has not been seeded with.
  queryRows(db,
            "INSERT INTO dns_records (zone_id, hostname, record_type, value) SELECT id, "
            "'new.ovra.', 'A', '10.0.0.7' FROM zones WHERE zone_name = 'ovra'");
  queryRows(db, "UPDATE web_health SET last_crawled = now()");
  // Only new.ovra counts as new. The host old.ovra is not reported as gone, since it was already
  // seeded as not answering.
  EXPECT_EQ(queryValue(db,
                       "SELECT new_hosts || ' ' || gone_hosts || ' ' || back_hosts FROM "
                       "history_record((SELECT max(id) FROM scan_cycles), 365)"),
            "1 0 0");
  // In this first cycle each of the four hosts gets a row, with a change only for the new one.
  EXPECT_EQ(queryValue(db,
                       "SELECT string_agg(h.host || ':' || coalesce(r.change, '-'), ',' ORDER BY "
                       "h.host) FROM host_history r JOIN history_hosts h ON h.id = r.host_id"),
            "linked.ovra:-,new.ovra:new,old.ovra:-,www.ovra:-");
  EXPECT_EQ(queryValue(db, "SELECT count(first_cycle) FROM history_pages"), "0");
  // A second cycle: the host from before the history that was not seen gets no more rows.
  queryRows(db,
            "INSERT INTO scan_cycles (started, ended, outcome, duration_seconds, active, dead, "
            "skipped, media, links_dropped, classified, provider_failures, zones, hosts) VALUES "
            "(now() - interval '1 second', now(), 'complete', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
  queryRows(db, "SELECT history_record((SELECT max(id) FROM scan_cycles), 365)");
  // The single row of old.ovra is the one from the first cycle; the other three hosts have one
  // from each cycle.
  EXPECT_EQ(queryValue(db,
                       "SELECT string_agg(h.host || ':' || r.n, ',' ORDER BY h.host) FROM "
                       "(SELECT host_id, count(*) n FROM host_history GROUP BY 1) r JOIN "
                       "history_hosts h ON h.id = r.host_id"),
            "linked.ovra:2,new.ovra:2,old.ovra:1,www.ovra:2");
}
