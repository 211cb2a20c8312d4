-- Adds the readers' functions and view to a database made under an earlier
-- schema.sql (a new one already has them). Idempotent: scripts/run applies it on every
-- start.

-- Every harvested record of zone `zone` ('' for all), with what the crawl found behind
-- its host: whether the host's most recently crawled page answered, its number of
-- stored pages and its most frequent category. Ordered by zone, host, type and value.
CREATE OR REPLACE FUNCTION host_directory(zone text)
    RETURNS TABLE (zone_name text, hostname text, record_type text, value text,
                   up boolean, pages bigint, category text)
    LANGUAGE sql STABLE
    AS $$
WITH pages AS (
    SELECT substring(url from '^[a-z]+://([^/:?#]+)') AS host, count(*) AS pages,
           (array_agg(is_up ORDER BY last_crawled DESC NULLS LAST))[1] AS up,
           mode() WITHIN GROUP (ORDER BY category) AS category
    FROM web_health GROUP BY 1)
SELECT z.zone_name, r.hostname, r.record_type, r.value, coalesce(p.up, false),
       coalesce(p.pages, 0), p.category
FROM dns_records r JOIN zones z ON z.id = r.zone_id
LEFT JOIN pages p ON p.host = lower(rtrim(r.hostname, '.'))
WHERE host_directory.zone = '' OR z.zone_name = host_directory.zone
ORDER BY z.zone_name, r.hostname, r.record_type, r.value
$$;

-- The last `latest` scan cycles, newest first.
CREATE OR REPLACE FUNCTION scan_cycle_history(latest integer)
    RETURNS SETOF scan_cycles
    LANGUAGE sql STABLE
    AS $$
SELECT * FROM scan_cycles ORDER BY ended DESC, id DESC LIMIT latest
$$;

-- What a page's document in the search index is made of: its id, URL, title, summary,
-- text and category, whether its last fetch answered, when it was last crawled (UTC),
-- its host and the zone of its record.
CREATE OR REPLACE VIEW search_pages AS
SELECT w.id, w.url, w.page_title, w.ai_summary, w.full_content, w.category,
       coalesce(w.is_up, false)::text AS up,
       to_char(w.last_crawled AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') AS last_crawled,
       lower(substring(w.url from '^[a-z]+://([^/:?#]+)')) AS host, z.zone_name AS zone
FROM web_health w
LEFT JOIN dns_records r ON r.id = w.dns_record_id
LEFT JOIN zones z ON z.id = r.zone_id;
