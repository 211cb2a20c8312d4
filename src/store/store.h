// Storage: the PostgreSQL connection pool every task issues its statements through,
// and every statement the daemon sends, as named constants.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// One statement parameter, sent in text form. A string is not copied: the parameter
// points at it, which is safe because a Param lives only as long as the call it is
// passed to (page texts are tens of kilobytes).
class Param {
 public:
  Param(int64_t v) : own_(std::to_string(v)) {}
  Param(int v) : own_(std::to_string(v)) {}
  Param(bool v) : external_(v ? "true" : "false") {}
  Param(std::string_view v) : own_(v) {}
  Param(const std::string& v) : external_(v.c_str()) {}
  Param(const char* v) : external_(v) {}
  const char* c_str() const { return external_ ? external_ : own_.c_str(); }

 private:
  const char* external_ = nullptr;
  std::string own_;
};

using Row = std::vector<std::optional<std::string>>;  // nullopt for SQL NULL

class Connection;

// A pool of libpq connections: opens connections as needed up to a maximum, keeps a
// bounded number idle, prepares each statement once per connection. Opening gives up
// after 5 s, idle links are probed with TCP keepalives, and waiting for a connection
// while all are in use is bounded (setMaxWait). A statement that
// finds its pooled connection broken (the server restarted) is retried once on a new
// connection.
//
// Opening a connection costs its password exchange, tens of milliseconds of CPU on
// each end, while a statement holds its connection for a few: a caller that finds no
// idle connection while others are in use first waits a moment for one of them to come
// back, and connections are opened one at a time (one more for every further second
// waited, so a server slow to answer does not hold everyone up). A burst of callers is
// then served by about as many connections as are really busy at once, not one each.
class Pool {
 public:
  // Checks the connection string; opens no connection. An error when the string is
  // malformed.
  static Result<std::unique_ptr<Pool>> open(const std::string& conninfo);
  ~Pool();

  void setMaxOpenConns(int n);
  void setMaxIdleConns(int n);
  // How long a caller waits for a connection while all of maxOpen are in use; past it
  // the statement fails with an error that says so.
  void setMaxWait(std::chrono::milliseconds wait);

  // Errors are the server's or the driver's message.
  // One exchange with the server.
  Result<void> ping();
  // A statement without result rows.
  Result<void> exec(const char* sql, std::initializer_list<Param> params = {});
  // A statement whose first row's first column is an id (RETURNING id); an error also
  // when it returned no row.
  Result<int64_t> queryId(const char* sql, std::initializer_list<Param> params = {});
  // A statement returning rows, all read into memory.
  Result<std::vector<Row>> query(const char* sql, std::initializer_list<Param> params = {});
  // Statements without parameters, separated by semicolons (a schema or migration file),
  // sent as one text: without BEGIN and COMMIT of its own it runs as one transaction.
  // The first error ends it.
  Result<void> execScript(const std::string& text);

  int openConnections() const;
  int idleConnections() const;

 private:
  friend class StatementBatch;
  explicit Pool(std::string conninfo);
  struct Outcome;
  Outcome run(const char* sql, std::initializer_list<Param> params);
  // An idle connection when there is one, unless `fresh` asks for a new one.
  std::unique_ptr<Connection> acquire(std::string& error, bool& reused, bool fresh);
  void release(std::unique_ptr<Connection> conn);

  const std::string conninfo_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::deque<std::unique_ptr<Connection>> idle_;
  int open_ = 0;     // idle, in use or being opened
  int opening_ = 0;  // being opened
  int maxOpen_ = 0;  // 0: no limit
  int maxIdle_ = 2;
  std::chrono::milliseconds maxWait_{30000};
};

extern std::unique_ptr<Pool> dbGlobal;

// Every statement the daemon issues. Parameters are positional; ids come back through
// RETURNING id.
namespace sql {

inline constexpr const char* kUpsertZone =
    "INSERT INTO zones (zone_name, dns_server_ip) VALUES ($1, $2) ON CONFLICT (zone_name) DO "
    "UPDATE SET last_synced = CURRENT_TIMESTAMP RETURNING id";
inline constexpr const char* kUpsertRecord =
    "INSERT INTO dns_records (zone_id, hostname, record_type, value) VALUES ($1, $2, $3, $4) ON "
    "CONFLICT (zone_id, hostname, record_type, value) DO UPDATE SET last_seen = "
    "CURRENT_TIMESTAMP RETURNING id";
inline constexpr const char* kUpsertSubmissionsZone =
    "INSERT INTO zones (zone_name, dns_server_ip) VALUES ('custom_submissions', '0.0.0.0') ON "
    "CONFLICT (zone_name) DO UPDATE SET last_synced = CURRENT_TIMESTAMP RETURNING id";
inline constexpr const char* kUpsertSubmittedRecord =
    "INSERT INTO dns_records (zone_id, hostname, record_type, value) VALUES ($1, $2, 'A', "
    "'Χειροκίνητο') ON CONFLICT (zone_id, hostname, record_type, value) DO UPDATE SET last_seen "
    "= CURRENT_TIMESTAMP RETURNING id";
inline constexpr const char* kSelectSubmitted = "SELECT id, url FROM submitted_urls";
inline constexpr const char* kDeleteSubmitted = "DELETE FROM submitted_urls WHERE id = $1";
inline constexpr const char* kUpsertDiscoveredZone =
    "INSERT INTO zones (zone_name, dns_server_ip) VALUES ('auto_discovered', '0.0.0.0') ON "
    "CONFLICT (zone_name) DO UPDATE SET last_synced = CURRENT_TIMESTAMP RETURNING id";
inline constexpr const char* kUpsertScrapedRecord =
    "INSERT INTO dns_records (zone_id, hostname, record_type, value) VALUES ($1, $2, 'A', "
    "'Scraped') ON CONFLICT (zone_id, hostname, record_type, value) DO UPDATE SET last_seen = "
    "CURRENT_TIMESTAMP RETURNING id";
inline constexpr const char* kMarkPageDown =
    "UPDATE web_health SET is_up = false, activity_status = 'Down', last_crawled = "
    "CURRENT_TIMESTAMP WHERE url = $1";
inline constexpr const char* kUpsertPage =
    "INSERT INTO web_health (dns_record_id, url, status_code, page_title, is_up, last_crawled, "
    "full_content)\n\t\tVALUES ($1, $2, $3, $4, $5, CURRENT_TIMESTAMP, $6)\n\t\tON CONFLICT (url) "
    "DO UPDATE SET page_title = EXCLUDED.page_title, is_up = true, last_crawled = "
    "CURRENT_TIMESTAMP, full_content = EXCLUDED.full_content";
inline constexpr const char* kInsertMedia =
    "INSERT INTO media_files (source_url, media_url, media_type, alt_text) VALUES ($1, $2, "
    "'image', $3) ON CONFLICT DO NOTHING";
inline constexpr const char* kInsertLink =
    "INSERT INTO web_links (source_url, target_url) VALUES ($1, $2) ON CONFLICT DO NOTHING";
inline constexpr const char* kUpdateClassification =
    "UPDATE web_health SET category = $1, ai_summary = $2, activity_status = $3 WHERE url = $4";
// After a provider outage: a page whose row holds a classification from a usable
// answer keeps its category and summary (its category still turns to "Core Services"
// when $5 is true); any other page gets the fixed result. A summary of either fixed
// result marks a classification that came from no answer.
inline constexpr const char* kUpdateClassificationAfterOutage =
    "UPDATE web_health SET category = CASE WHEN $5 OR NOT (category IS NOT NULL AND "
    "COALESCE(ai_summary NOT IN ('AI Classification Failed', 'Insufficient content.'), false)) "
    "THEN $1 ELSE category END, ai_summary = CASE WHEN category IS NOT NULL AND "
    "COALESCE(ai_summary NOT IN ('AI Classification Failed', 'Insufficient content.'), false) "
    "THEN ai_summary ELSE $2 END, activity_status = $3 WHERE url = $4";
// The classification a page holds and what was asked for it (reuse_classifications):
// category, summary, status, the digest of the request that got its last usable answer,
// and whether that answer is younger than $2 days.
inline constexpr const char* kSelectClassificationMemory =
    "SELECT w.category, w.ai_summary, w.activity_status, encode(c.fingerprint, 'hex'), "
    "c.answered > now() - make_interval(days => $2) FROM web_health w LEFT JOIN "
    "page_classifications c ON c.page_id = w.id WHERE w.url = $1";
inline constexpr const char* kRememberClassification =
    "INSERT INTO page_classifications (page_id, fingerprint, answered) SELECT id, decode($2, "
    "'hex'), now() FROM web_health WHERE url = $1 ON CONFLICT (page_id) DO UPDATE SET "
    "fingerprint = excluded.fingerprint, answered = excluded.answered";
inline constexpr const char* kUpdatePageRank =
    "UPDATE web_health wh SET pagerank_score = (1.0 + (SELECT COUNT(*) FROM web_links wl WHERE "
    "wl.target_url = wh.url)) * (CASE WHEN wh.category = 'Core Services' THEN 10.0 WHEN "
    "wh.category IN ('Gaming', 'Media & Streaming', 'P2P & Torrents', 'Web Services & Blogs', "
    "'Forums & Communities', 'Communication & VoIP') THEN 3.0 WHEN wh.category IN ('Storage & "
    "FTP') THEN 2.0 WHEN wh.category IN ('Network Tools & Stats', 'IoT & Sensors') THEN 1.0 ELSE "
    "1.0 END)";
// The history of scan cycles: one row per cycle, written when the cycle ends.
inline constexpr const char* kInsertScanCycle =
    "INSERT INTO scan_cycles (started, ended, outcome, duration_seconds, active, dead, skipped, "
    "media, links_dropped, classified, provider_failures, zones, hosts, categories) VALUES "
    "(to_timestamp($1), to_timestamp($2), $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";

// The network's history (schema.sql: history_record, history_prune). The cycle just
// written to scan_cycles is found by its start ($1, seconds since the epoch); $2 is
// history_days. Returns the cycle's hosts new, gone and back.
inline constexpr const char* kRecordHostHistory =
    "SELECT new_hosts, gone_hosts, back_hosts FROM history_record((SELECT id FROM scan_cycles "
    "WHERE started = to_timestamp($1) ORDER BY id DESC LIMIT 1), $2)";
// Removes up to $2 history rows older than $1 days; returns how many.
inline constexpr const char* kPruneHostHistory = "SELECT history_prune($1, $2)";

// Schema versions (store/schema.h). web_health is a table every schema.sql has made: a
// database without it is new.
inline constexpr const char* kSchemaHasTables =
    "SELECT to_regclass('public.web_health') IS NOT NULL";
inline constexpr const char* kSchemaVersionsExist =
    "SELECT to_regclass('public.schema_version') IS NOT NULL";
inline constexpr const char* kSelectSchemaVersions =
    "SELECT version FROM schema_version ORDER BY version";

}  // namespace sql
