-- Each host in its real zone, and the readers' statements of one host's page, for a
-- database made under an earlier schema.sql (a new one already has them). Idempotent.
--
-- The search index takes a page's zone from search_pages; the directory and the host's
-- page take it from host_zone() too, so a host first met through a link (filed under
-- auto_discovered) is shown in the zone its name ends in. The directory lists each host
-- once. The indexes find one host's records, aliases and pages without reading the
-- tables whole.

-- The host of a stored URL, in lower case, as the readers group pages and links by it.
-- Immutable built-ins only, so PostgreSQL inlines it into the index expressions.
CREATE OR REPLACE FUNCTION url_host(url text) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$ SELECT lower(substring(url from '^[a-z]+://([^/:?#]+)')) $$;

-- A host's records and its pages, found by its name: the name as the readers write it
-- (lower case, no trailing dot), and the CNAME records that point at it.
CREATE INDEX IF NOT EXISTS dns_records_host ON dns_records (lower(rtrim(hostname, '.')));
CREATE INDEX IF NOT EXISTS dns_records_alias_target ON dns_records (lower(rtrim(value, '.')))
    WHERE record_type = 'CNAME';
CREATE INDEX IF NOT EXISTS web_health_host ON web_health (url_host(url));

-- Every record of zone `zone` ('' for all), each host once, in its real zone
-- (host_zone(), else the pseudo-zone its record is filed under), with what the crawl
-- found behind it: whether its most recently crawled page answered, its number of
-- stored pages and its most frequent category. A record the crawl wrote (a host under a
-- pseudo-zone) is left out when DNS gave the host a record of its own, and a host
-- known only so keeps one such record. Ordered by zone, host, type and value.
CREATE OR REPLACE FUNCTION host_directory(zone text)
    RETURNS TABLE (zone_name text, hostname text, record_type text, value text,
                   up boolean, pages bigint, category text)
    LANGUAGE sql STABLE
    AS $$
WITH pages AS (
    SELECT url_host(url) AS host, count(*) AS pages,
           (array_agg(is_up ORDER BY last_crawled DESC NULLS LAST))[1] AS up,
           mode() WITHIN GROUP (ORDER BY category) AS category
    FROM web_health GROUP BY 1),
records AS (
    SELECT r.hostname, r.record_type, r.value, lower(rtrim(r.hostname, '.')) AS host,
           z.zone_name IS NULL OR z.zone_name IN ('custom_submissions', 'auto_discovered')
               AS crawled,
           coalesce(host_zone(r.hostname), z.zone_name, '') AS zone_name
    FROM dns_records r LEFT JOIN zones z ON z.id = r.zone_id),
kept AS (
    SELECT r.*, row_number() OVER (PARTITION BY r.host, r.crawled
                                   ORDER BY r.zone_name, r.hostname, r.value) AS nth,
           bool_and(r.crawled) OVER (PARTITION BY r.host) AS only_crawled
    FROM records r)
SELECT k.zone_name, k.hostname, k.record_type, k.value, coalesce(p.up, false),
       coalesce(p.pages, 0), p.category
FROM kept k
LEFT JOIN pages p ON p.host = k.host
WHERE (NOT k.crawled OR (k.only_crawled AND k.nth = 1))
  AND (host_directory.zone = '' OR k.zone_name = host_directory.zone)
ORDER BY k.zone_name, k.hostname, k.record_type, k.value
$$;

-- One host (`name` in lower case, without a trailing dot): its zone, whether its most
-- recently crawled page answered, whether any of its pages answered in the last scan
-- cycle (NULL before the first cycle has ended), its most frequent category, its number
-- of stored pages, and the earliest and latest time its rows carry (a record's last
-- harvest, a page's last crawl), in UTC. No row for a host with no record and no page.
CREATE OR REPLACE FUNCTION host_summary(name text)
    RETURNS TABLE (host text, zone text, up boolean, answered_last_cycle boolean,
                   category text, pages bigint, first_seen text, last_seen text)
    LANGUAGE sql STABLE
    AS $$
WITH records AS (
    SELECT r.last_seen, z.zone_name,
           z.zone_name IS NULL OR z.zone_name IN ('custom_submissions', 'auto_discovered')
               AS crawled
    FROM dns_records r LEFT JOIN zones z ON z.id = r.zone_id
    WHERE lower(rtrim(r.hostname, '.')) = host_summary.name),
last_cycle AS (
    SELECT started FROM scan_cycles ORDER BY ended DESC, id DESC LIMIT 1),
pages AS (
    SELECT count(*) AS pages,
           (array_agg(w.is_up ORDER BY w.last_crawled DESC NULLS LAST))[1] AS up,
           mode() WITHIN GROUP (ORDER BY w.category) AS category,
           coalesce(bool_or(w.is_up AND w.last_crawled >= c.started), false) AS answered,
           bool_or(c.started IS NOT NULL) AS cycled,
           min(w.last_crawled) AS first, max(w.last_crawled) AS last
    FROM web_health w LEFT JOIN last_cycle c ON true
    WHERE url_host(w.url) = host_summary.name),
seen AS (
    SELECT least(min(r.last_seen), (SELECT first FROM pages)) AS first,
           greatest(max(r.last_seen), (SELECT last FROM pages)) AS last
    FROM records r)
SELECT host_summary.name,
       coalesce(host_zone(host_summary.name),
                (SELECT r.zone_name FROM records r ORDER BY r.crawled, r.zone_name LIMIT 1), ''),
       coalesce(p.up, false),
       CASE WHEN EXISTS (SELECT 1 FROM last_cycle) THEN p.answered END,
       p.category, p.pages,
       to_char(s.first AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
       to_char(s.last AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')
FROM pages p, seen s
WHERE p.pages > 0 OR EXISTS (SELECT 1 FROM records)
$$;

-- The DNS records of host `name` (A and CNAME, as harvested; a record the crawl wrote
-- only when DNS gave nothing else), then the aliases that point at it (CNAME records
-- whose value is the host). kind is 'record' or 'alias'.
CREATE OR REPLACE FUNCTION host_records(name text)
    RETURNS TABLE (kind text, hostname text, record_type text, value text, zone_name text)
    LANGUAGE sql STABLE
    AS $$
WITH records AS (
    SELECT r.hostname, r.record_type, r.value, coalesce(z.zone_name, '') AS zone_name,
           z.zone_name IS NULL OR z.zone_name IN ('custom_submissions', 'auto_discovered')
               AS crawled
    FROM dns_records r LEFT JOIN zones z ON z.id = r.zone_id
    WHERE lower(rtrim(r.hostname, '.')) = host_records.name
      AND r.record_type IN ('A', 'CNAME'))
(SELECT 'record', r.hostname, r.record_type, r.value, r.zone_name FROM records r
 WHERE NOT r.crawled OR NOT EXISTS (SELECT 1 FROM records o WHERE NOT o.crawled)
 ORDER BY r.crawled, r.record_type, r.value, r.zone_name
 LIMIT 100)
UNION ALL
(SELECT DISTINCT ON (lower(rtrim(r.hostname, '.'))) 'alias', r.hostname, r.record_type,
        r.value, coalesce(z.zone_name, '')
 FROM dns_records r LEFT JOIN zones z ON z.id = r.zone_id
 WHERE r.record_type = 'CNAME' AND lower(rtrim(r.value, '.')) = host_records.name
 ORDER BY lower(rtrim(r.hostname, '.')), r.hostname
 LIMIT 100)
$$;

-- The stored pages of host `name`, by URL: `take` of them after the first `skip`.
CREATE OR REPLACE FUNCTION host_pages(name text, skip integer, take integer)
    RETURNS TABLE (url text, title text, category text, status_code integer, up boolean)
    LANGUAGE sql STABLE
    AS $$
SELECT w.url, w.page_title, w.category, w.status_code, coalesce(w.is_up, false)
FROM web_health w WHERE url_host(w.url) = host_pages.name
ORDER BY w.url OFFSET skip LIMIT take
$$;

-- The other hosts whose pages link to a stored page of host `name`, with the number of
-- such links, most first; `most` hosts at most. At most `cap` links to its pages are
-- read (a host linked from every page of a large site has as many), and `read` says how
-- many were: when it is `cap`, the counts are of those links only. The host's pages are
-- read first, by web_health_host (their ids make an index-only scan of every URL no
-- cheaper), then each page's links by target, through the hash index.
CREATE OR REPLACE FUNCTION host_linked_from(name text, most integer, cap integer)
    RETURNS TABLE (host text, links bigint, read bigint)
    LANGUAGE sql STABLE
    AS $$
WITH pages AS MATERIALIZED (
    SELECT w.id, w.url FROM web_health w WHERE url_host(w.url) = host_linked_from.name),
links AS MATERIALIZED (
    SELECT l.source_url FROM pages p
    CROSS JOIN LATERAL (SELECT l.source_url FROM web_links l
                        WHERE l.target_url = p.url OFFSET 0) l
    LIMIT cap),
counted AS (
    SELECT url_host(l.source_url) AS host, count(*) AS links FROM links l GROUP BY 1)
SELECT c.host, c.links, (SELECT count(*) FROM links)
FROM counted c WHERE c.host IS DISTINCT FROM host_linked_from.name
ORDER BY 2 DESC, 1 LIMIT most
$$;

-- What a page's document in the search index is made of: its id, URL, title, summary,
-- text and category, whether its last fetch answered, when it was last crawled (UTC),
-- its host and its host's zone (host_zone(), else the zone its record is filed under).
CREATE OR REPLACE VIEW search_pages AS
SELECT w.id, w.url, w.page_title, w.ai_summary, w.full_content, w.category,
       coalesce(w.is_up, false)::text AS up,
       to_char(w.last_crawled AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') AS last_crawled,
       lower(substring(w.url from '^[a-z]+://([^/:?#]+)')) AS host,
       coalesce(host_zone(lower(substring(w.url from '^[a-z]+://([^/:?#]+)'))), z.zone_name)
           AS zone
FROM web_health w
LEFT JOIN dns_records r ON r.id = w.dns_record_id
LEFT JOIN zones z ON z.id = r.zone_id;
