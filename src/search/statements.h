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
// The next $3 pages after id $1, in id order: the rebuild's batches.
inline constexpr const char* kPagesAfter =
    "SELECT id, url, page_title, ai_summary, left(full_content, $2::int), category, up,"
    " last_crawled, host, zone FROM search_pages WHERE id > $1::bigint ORDER BY id LIMIT $3::int";

inline constexpr const char* kCountPages = "SELECT count(*) FROM web_health";
// Every page's popularity: its score, 1 when it has none yet.
inline constexpr const char* kPopularity =
    "SELECT id, pagerank_score FROM web_health WHERE pagerank_score > 1";

}  // namespace search::sql
