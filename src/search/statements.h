// The statements the index writer reads pages with, as named constants. They run on
// the daemon's pool from the writer thread only.
#pragma once

namespace search::sql {

// What a page's document is made of: id, URL, title, summary, the start of its text
// ($2 bytes at most; enough for every word the index takes), category, whether its last
// fetch answered, when it was last crawled, its host and the zone of its record.
#define ZV_SEARCH_PAGE_COLUMNS                                                               \
  "SELECT w.id, w.url, w.page_title, w.ai_summary, left(w.full_content, $2::int),"           \
  " w.category, coalesce(w.is_up, false)::text, to_char(w.last_crawled AT TIME ZONE 'UTC',"  \
  " 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), lower(substring(w.url from '^[a-z]+://([^/:?#]+)'))," \
  " z.zone_name FROM web_health w LEFT JOIN dns_records r ON r.id = w.dns_record_id"         \
  " LEFT JOIN zones z ON z.id = r.zone_id"

// The pages of $1, a JSON array of URLs.
inline constexpr const char* kPagesByURL =
    ZV_SEARCH_PAGE_COLUMNS " WHERE w.url IN (SELECT json_array_elements_text($1::json))";
// The next $3 pages after id $1, in id order: the rebuild's batches.
inline constexpr const char* kPagesAfter =
    ZV_SEARCH_PAGE_COLUMNS " WHERE w.id > $1::bigint ORDER BY w.id LIMIT $3::int";
#undef ZV_SEARCH_PAGE_COLUMNS

inline constexpr const char* kCountPages = "SELECT count(*) FROM web_health";
// Every page's popularity: its score, 1 when it has none yet.
inline constexpr const char* kPopularity =
    "SELECT id, pagerank_score FROM web_health WHERE pagerank_score > 1";

}  // namespace search::sql
