// Every statement of the readers, as named constants. They run on the readers' own
// read-only connections (explore.cpp), never on the crawl's.
#pragma once

namespace explore::sql {

// $1, $2, $3: JSON arrays of words, phrases and prefixes. The query is built from the
// words by the text search functions; no text of the user is ever read as tsquery
// syntax. A prefix's words are the lexemes of the configuration, which hold letters
// and digits only, quoted all the same.
// One row for the query ('q', its tsquery text), one per category of the matches
// without the category filter ('f', category, count), one per result of the page
// ('r', url, score, title, summary, category, last crawled, snippet).
// $4 category ('' for all), $5 host ('' for all), $6 pages whose last fetch failed
// too, $7 page size, $8 offset.
// score = ts_rank_cd(normalised to [0,1)) x (1 + ln(popularity)), popularity >= 1.
inline constexpr const char* kSearch =
    "WITH terms AS ("
    " SELECT plainto_tsquery('zv_search', translate(t, 'ς', 'σ')) AS t"
    " FROM json_array_elements_text($1::json) AS a(t)"
    " UNION ALL SELECT phraseto_tsquery('zv_search', translate(t, 'ς', 'σ'))"
    " FROM json_array_elements_text($2::json) AS a(t)"
    " UNION ALL SELECT (SELECT string_agg('''' || replace(replace(lexeme, '\\', '\\\\'), '''', "
    "'''''') || ''':*', ' & ') FROM unnest(to_tsvector('zv_search', translate(t, 'ς', 'σ'))))"
    "::tsquery FROM json_array_elements_text($3::json) AS a(t)"
    "), q AS (SELECT string_agg('(' || t::text || ')', ' & ')::tsquery AS query FROM terms"
    " WHERE numnode(t) > 0)"
    ", matched AS MATERIALIZED (SELECT w.url, w.category, ts_rank_cd(w.search_doc, q.query, 32)"
    " * (1 + ln(greatest(coalesce(w.pagerank_score, 1), 1))) AS score"
    " FROM web_health w, q WHERE w.search_doc @@ q.query AND (w.is_up OR $6::boolean)"
    " AND ($5 = '' OR substring(w.url from '^[a-z]+://([^/:?#]+)') = lower(rtrim($5, '.'))))"
    ", top AS (SELECT url, score FROM matched WHERE $4 = '' OR category = $4"
    " ORDER BY score DESC, url LIMIT $7::int OFFSET $8::int)"
    " SELECT 'q', query::text, NULL, NULL, NULL, NULL, NULL, NULL FROM q"
    " UNION ALL SELECT 'f', category, count(*)::text, NULL, NULL, NULL, NULL, NULL"
    " FROM matched GROUP BY category"
    " UNION ALL SELECT 'r', r.url, r.score::text, r.page_title, r.ai_summary, r.category,"
    " r.crawled, r.snippet FROM (SELECT t.url, t.score, w.page_title, w.ai_summary, w.category,"
    " to_char(w.last_crawled AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS crawled,"
    " regexp_replace(ts_headline('zv_search', translate(left(coalesce(w.full_content, ''), 200000),"
    " 'ς' || chr(2) || chr(3), 'σ'), q.query, 'StartSel=\"' || chr(2) || '\", StopSel=\"' ||"
    " chr(3) || '\", MaxWords=30, MinWords=12, MaxFragments=2, FragmentDelimiter=\" … \"'),"
    " 'σ(?![[:alpha:]])', 'ς', 'g') AS snippet"
    " FROM top t JOIN web_health w ON w.url = t.url, q ORDER BY t.score DESC, t.url) r";

// Every zone, with its server and when it was last harvested.
inline constexpr const char* kZones =
    "SELECT zone_name, dns_server_ip, to_char(last_synced AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM zones ORDER BY zone_name";

// Every harvested record of zone $1 ('' for all), with what the crawl found behind its
// host: whether the host's most recently crawled page answered, its number of stored
// pages and its most frequent category.
inline constexpr const char* kHosts =
    "WITH pages AS (SELECT substring(url from '^[a-z]+://([^/:?#]+)') AS host, count(*) AS pages,"
    " (array_agg(is_up ORDER BY last_crawled DESC NULLS LAST))[1] AS up,"
    " mode() WITHIN GROUP (ORDER BY category) AS category FROM web_health GROUP BY 1)"
    " SELECT z.zone_name, r.hostname, r.record_type, r.value, coalesce(p.up, false)::text,"
    " coalesce(p.pages, 0)::text, p.category FROM dns_records r JOIN zones z ON z.id = r.zone_id"
    " LEFT JOIN pages p ON p.host = lower(rtrim(r.hostname, '.'))"
    " WHERE $1 = '' OR z.zone_name = $1 ORDER BY z.zone_name, r.hostname, r.record_type, r.value";

}  // namespace explore::sql
