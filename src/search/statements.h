// The statements the index writer reads pages with, as named constants. They run on
// the daemon's pool from the writer thread only.
#pragma once

namespace search::sql {

// What a page's document is made of (the view search_pages of schema.sql): id, URL,
// title, summary, the start of its text ($2 bytes at most; enough for every word the
// index takes), category, whether its last fetch answered, when it was last crawled,
// its host and the zone of its record.

// The pages of $1, a JSON array of URLs.
inline constexpr const char* kPagesByURL =
    "SELECT id, url, page_title, ai_summary, left(full_content, $2::int), category, up,"
    " last_crawled, host, zone FROM search_pages"
    " WHERE url IN (SELECT json_array_elements_text($1::json))";
// The pages after id $1, in id order, as many as the first of $3 pages and $4 bytes
// allow (the row that passes $4 is the batch's last; a batch holds at least one row):
// the rebuild's batches. A row's bytes are counted from its stored sizes, which cost no
// read of the text itself: its title, its summary and its text up to $2 characters of
// up to 4 bytes each.
inline constexpr const char* kPagesAfter =
    "SELECT id, url, page_title, ai_summary, left(full_content, $2::int), category, up,"
    " last_crawled, host, zone FROM search_pages WHERE id IN (SELECT id FROM (SELECT id,"
    " sum(coalesce(octet_length(page_title), 0) + coalesce(octet_length(ai_summary), 0)"
    " + least(coalesce(octet_length(full_content), 0), 4 * $2::bigint)) OVER (ORDER BY id"
    " ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS before FROM web_health"
    " WHERE id > $1::bigint ORDER BY id LIMIT $3::int) b WHERE coalesce(before, 0) < $4::bigint)"
    " ORDER BY id";
// The same, of the pages changed at or after $5 (seconds since 1970 on the database's
// clock; "-Infinity" for all): the catch-up's batches.
inline constexpr const char* kPagesChangedAfter =
    "SELECT id, url, page_title, ai_summary, left(full_content, $2::int), category, up,"
    " last_crawled, host, zone FROM search_pages WHERE id IN (SELECT id FROM (SELECT id,"
    " sum(coalesce(octet_length(page_title), 0) + coalesce(octet_length(ai_summary), 0)"
    " + least(coalesce(octet_length(full_content), 0), 4 * $2::bigint)) OVER (ORDER BY id"
    " ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS before FROM web_health"
    " WHERE id > $1::bigint AND changed_at >= to_timestamp($5::double precision)"
    " ORDER BY id LIMIT $3::int) b WHERE coalesce(before, 0) < $4::bigint) ORDER BY id";
// The number of pages changed at or after $1 (seconds since 1970).
inline constexpr const char* kCountPagesChangedAfter =
    "SELECT count(*) FROM web_health WHERE changed_at >= to_timestamp($1::double precision)";
// The database's clock, in seconds since 1970: the time a commit of the index covers
// every page changed before.
inline constexpr const char* kDatabaseTime = "SELECT extract(epoch FROM clock_timestamp())::text";

// Whether web_health has the pages' change times (a schema upgraded to them).
inline constexpr const char* kHaveChangeTimes =
    "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = "
    "current_schema() AND table_name = 'web_health' AND column_name = 'changed_at')::text";
// Every CNAME record: the alias and the name it points at, lower case without the
// trailing dot. The pages of an alias are keyed by the host it names.
inline constexpr const char* kAliases =
    "SELECT DISTINCT lower(rtrim(hostname, '.')), lower(rtrim(value, '.')) FROM dns_records"
    " WHERE record_type = 'CNAME'";
inline constexpr const char* kCountPages = "SELECT count(*) FROM web_health";
// Every page's popularity: its score, 1 when it has none yet.
inline constexpr const char* kPopularity =
    "SELECT id, pagerank_score FROM web_health WHERE pagerank_score > 1";

}  // namespace search::sql
