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
// ('r', url, score, title, summary, category, last crawled, snippet, place in the
// order). $4 category ('' for all), $5 host ('' for all), $6 pages whose last fetch
// failed too, $7 page size, $8 offset.
// score = ts_rank_cd(normalised to [0,1)) x (1 + ln(popularity)), popularity >= 1.
// Bounded work per search, however common the words: the counts read only the
// matching rows (not their words); the score, which reads a page's words, is worked
// out for the 100 most popular matches (ordered by it), and matches past those follow
// by popularity (their score worked out only when shown). The snippet is cut from
// about 240 characters of the text around the first match of the query's words (a
// regular expression made from its lexemes, accents and final sigma matching either
// way), the query's words in it marked with U+0002 and U+0003; the text is read
// from the store and searched once per result (OFFSET 0 keeps PostgreSQL from copying
// the search into each place that uses its result).
// A query with a phrase of two or more adjacent words finds its candidates through the
// index of word pairs (the pages holding every pair of its phrases), not through the
// words: a phrase of common words would otherwise read the words of every page holding
// them all. The phrase's positions are then checked on the candidates alone
// (ts_match_vq is @@ out of reach of the words' index).
inline constexpr const char* kSearch =
    "WITH terms AS (SELECT plainto_tsquery('zv_search', translate(t, 'ς', 'σ')) AS t FROM"
    " json_array_elements_text($1::json) AS a(t)"
    " UNION ALL SELECT phraseto_tsquery('zv_search', translate(t, 'ς', 'σ')) FROM"
    " json_array_elements_text($2::json) AS a(t)"
    " UNION ALL SELECT (SELECT string_agg('''' || replace(replace(lexeme, '\\', '\\\\'), '''',"
    " '''''') || ''':*', ' & ') FROM unnest(to_tsvector('zv_search', translate(t, 'ς',"
    " 'σ'))))::tsquery FROM json_array_elements_text($3::json) AS a(t)"
    "), q AS (SELECT string_agg('(' || t::text || ')', ' & ')::tsquery AS query FROM terms"
    " WHERE numnode(t) > 0"
    "), pattern AS MATERIALIZED (SELECT string_agg('\\m' || (SELECT string_agg(coalesce(f.class,"
    " CASE WHEN s.c ~ '[[:alnum:]]' THEN s.c ELSE '\\' || s.c END), '' ORDER BY s.i) FROM"
    " regexp_split_to_table(m[1], '') WITH ORDINALITY AS s(c, i)"
    " LEFT JOIN (VALUES ('α', '[αά]'), ('ε', '[εέ]'), ('η', '[ηή]'), ('ι', '[ιίϊΐ]'), ('ο',"
    " '[οό]'), ('υ', '[υύϋΰ]'), ('ω', '[ωώ]'), ('σ', '[σς]'), ('a', '[aàáâãäåā]'), ('c',"
    " '[cç]'), ('e', '[eèéêëē]'), ('i', '[iìíîïī]'), ('n', '[nñ]'), ('o', '[oòóôõöøō]'), ('u',"
    " '[uùúûüū]'), ('y', '[yýÿ]'), ('е', '[её]'), ('и', '[ий]')) AS f(letter, class) ON"
    " f.letter = s.c) || CASE WHEN m[2] IS NULL THEN '\\M' ELSE '[[:alnum:]]*' END, '|') AS re"
    " FROM q, regexp_matches(q.query::text, '''([^'']+)''(:\\*)?', 'g') AS m"
    "), pairs AS (SELECT array_agg(h) AS pairs FROM json_array_elements_text($2::json) AS a(t),"
    " unnest(zv_search_pairs(to_tsvector('zv_search', translate(t, 'ς', 'σ')))) AS h"
    "), matched AS MATERIALIZED (SELECT w.url, w.category, 1 +"
    " ln(greatest(coalesce(w.pagerank_score, 1), 1)) AS popularity"
    " FROM (SELECT w.url, w.category, w.pagerank_score, w.is_up FROM web_health w, q"
    " WHERE (SELECT pairs IS NULL FROM pairs) AND w.search_doc @@ q.query"
    " UNION ALL SELECT w.url, w.category, w.pagerank_score, w.is_up FROM web_health w, q"
    " WHERE w.search_doc IS NOT NULL AND zv_search_pairs(w.search_doc) @> (SELECT pairs FROM pairs)"
    " AND ts_match_vq(w.search_doc, q.query)) AS w"
    " WHERE (w.is_up OR $6::boolean) AND ($5 ="
    " '' OR substring(w.url from '^[a-z]+://([^/:?#]+)') = lower(rtrim($5, '.')))"
    "), candidates AS (SELECT url, popularity FROM matched WHERE $4 = '' OR category = $4 ORDER"
    " BY popularity DESC, url LIMIT 100"
    "), top AS (SELECT url, popularity, score, row_number() OVER (ORDER BY tier, score DESC,"
    " url) AS n FROM (SELECT c.url, c.popularity, CASE WHEN $8::int < 100 THEN (SELECT"
    " ts_rank_cd(w.search_doc, q.query, 32) FROM web_health w WHERE w.url = c.url) *"
    " c.popularity END AS score, 0 AS tier FROM candidates c, q UNION ALL (SELECT url,"
    " popularity, NULL, 1 FROM matched WHERE ($4 = '' OR category = $4) AND $8::int + $7::int >"
    " 100 ORDER BY popularity DESC, url OFFSET 100 LIMIT greatest($8::int + $7::int - 100, 0)))"
    " AS o ORDER BY tier, score DESC, url LIMIT $7::int OFFSET $8::int)"
    " SELECT 'q', query::text, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM q"
    " UNION ALL SELECT 'f', category, count(*)::text, NULL, NULL, NULL, NULL, NULL, NULL FROM"
    " matched GROUP BY category"
    " UNION ALL SELECT 'r', t.url, coalesce(t.score, ts_rank_cd(w.search_doc, q.query, 32) *"
    " t.popularity)::text, w.page_title, w.ai_summary, w.category, to_char(w.last_crawled AT"
    " TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),"
    " regexp_replace(regexp_replace(regexp_replace(regexp_replace(translate(c.cut, chr(2) ||"
    " chr(3), ''), CASE WHEN a.at > 61 THEN '^\\S*\\s+' ELSE '^' END, ''), CASE WHEN"
    " char_length(c.cut) > 240 THEN '\\s+\\S*$' ELSE '$' END, ''), '\\s+', ' ', 'g'), p.re,"
    " chr(2) || '\\&' || chr(3), 'gi'), t.n::text"
    " FROM top t JOIN web_health w ON w.url = t.url CROSS JOIN q CROSS JOIN pattern p"
    " CROSS JOIN LATERAL (SELECT coalesce(w.full_content, '') || '' AS body OFFSET 0) b"
    " CROSS JOIN LATERAL (SELECT regexp_instr(b.body, p.re, 1, 1, 0, 'i') AS at OFFSET 0) a"
    " CROSS JOIN LATERAL (SELECT substr(b.body, greatest(a.at - 60, 1), 241) AS cut OFFSET 0) c";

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
