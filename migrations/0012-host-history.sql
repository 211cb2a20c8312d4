-- The network's history: one row per host and scan cycle (host_history), each host once
-- with when it was first and last seen (history_hosts), and when each page was first
-- stored (history_pages). Written by the daemon once per complete cycle, after the
-- score update, through history_record(); old rows are removed by history_prune().
-- The Parts' tables are not touched. Idempotent.

-- Every host the history knows, by its name as the crawl writes it (lower case, no
-- trailing dot), whether it was harvested from DNS or met through a link, and its
-- zone (host_zone(), else the pseudo-zone its record is filed under). first_cycle is
-- NULL for a host known before the history began (a database upgraded to it).
-- last_cycle and answered_last describe the host's latest row of host_history;
-- ever_answered whether any of its rows answered.
CREATE TABLE IF NOT EXISTS history_hosts (
    id            bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    host          text NOT NULL UNIQUE,
    zone          text,
    first_cycle   bigint,
    first_seen    timestamptz,
    last_cycle    bigint,
    last_seen     timestamptz,
    answered_last boolean NOT NULL DEFAULT false,
    ever_answered boolean NOT NULL DEFAULT false
);

-- One row per host and complete cycle (scan_cycles.id). dns_zone_id is the zone
-- (zones.id) the host was harvested from in that cycle, NULL when DNS did not give it;
-- answered whether one of its pages answered in the cycle; pages how many did; category
-- their most frequent category. change is 'new' (the host's first row), 'gone' (it
-- answered in its previous row and not in this one) or 'back' (it answers again after
-- a row that did not), else NULL.
CREATE TABLE IF NOT EXISTS host_history (
    cycle_id    bigint NOT NULL,
    host_id     bigint NOT NULL,
    dns_zone_id bigint,
    answered    boolean NOT NULL,
    pages       integer NOT NULL,
    category    text,
    change      text CHECK (change IN ('new', 'gone', 'back')),
    PRIMARY KEY (host_id, cycle_id)
);
CREATE INDEX IF NOT EXISTS host_history_cycle ON host_history (cycle_id);
CREATE INDEX IF NOT EXISTS host_history_changes ON host_history (cycle_id)
    WHERE change IS NOT NULL;

-- When each page (web_health.id) was first stored: the cycle and its end. A page's last
-- fetch is web_health's own last_crawled. NULL for a page stored before the history.
-- A new page has a new id, above every id recorded here, so a cycle looks only at
-- those (the unique index web_health_id finds them).
CREATE TABLE IF NOT EXISTS history_pages (
    page_id     bigint PRIMARY KEY,
    host_id     bigint NOT NULL,
    first_cycle bigint,
    first_seen  timestamptz
);
CREATE INDEX IF NOT EXISTS history_pages_first_cycle ON history_pages (first_cycle)
    WHERE first_cycle IS NOT NULL;

-- What a database had before the history: its hosts and pages, first seen before it
-- began, so the first cycle after the upgrade does not report them all as new.
INSERT INTO history_hosts (host, zone, answered_last, ever_answered)
SELECT k.host, coalesce(host_zone(k.host), k.zone), coalesce(k.up, false), coalesce(k.up, false)
FROM (
    SELECT host, min(zone) AS zone, bool_or(up) AS up FROM (
        SELECT lower(rtrim(r.hostname, '.')) AS host, z.zone_name AS zone, NULL::boolean AS up
        FROM dns_records r LEFT JOIN zones z ON z.id = r.zone_id
        UNION ALL
        SELECT lower(substring(url from '^[a-z]+://([^/:?#]+)')), NULL, is_up FROM web_health
    ) a WHERE host IS NOT NULL AND host <> '' GROUP BY host
) k
WHERE NOT EXISTS (SELECT 1 FROM history_hosts)
ON CONFLICT (host) DO NOTHING;
INSERT INTO history_pages (page_id, host_id)
SELECT w.id, h.id FROM web_health w
JOIN history_hosts h ON h.host = lower(substring(w.url from '^[a-z]+://([^/:?#]+)'))
WHERE h.first_cycle IS NULL AND w.id IS NOT NULL
ON CONFLICT (page_id) DO NOTHING;

-- Records cycle `cycle` (a scan_cycles row) in the history, as of the cycle's start:
-- a host is harvested when one of its records in a real zone was seen since then, and
-- answered when one of its pages was stored since then. Every host met in the cycle
-- gets a row, and so does every host seen within the last `keep_days` days (as not in
-- DNS, not answering). Returns the cycle's hosts new, gone and back. Recording a cycle
-- twice changes nothing.
CREATE OR REPLACE FUNCTION history_record(cycle bigint, keep_days integer)
    RETURNS TABLE (new_hosts bigint, gone_hosts bigint, back_hosts bigint)
    LANGUAGE plpgsql
    AS $$
DECLARE
    since timestamptz;
    upto  timestamptz;
    added bigint;
BEGIN
    SELECT c.started, c.ended INTO since, upto FROM scan_cycles c WHERE c.id = cycle;
    IF since IS NULL OR EXISTS (SELECT 1 FROM host_history WHERE cycle_id = cycle) THEN
        RETURN QUERY SELECT count(*) FILTER (WHERE change = 'new'),
                            count(*) FILTER (WHERE change = 'gone'),
                            count(*) FILTER (WHERE change = 'back')
                     FROM host_history WHERE cycle_id = cycle;
        RETURN;
    END IF;

    CREATE TEMP TABLE history_now ON COMMIT DROP AS
    WITH dns AS (
        SELECT DISTINCT ON (1) lower(rtrim(r.hostname, '.')) AS host,
               CASE WHEN z.zone_name IN ('custom_submissions', 'auto_discovered') THEN NULL
                    ELSE r.zone_id END AS zone_id,
               z.zone_name
        FROM dns_records r JOIN zones z ON z.id = r.zone_id
        WHERE r.last_seen >= since
        ORDER BY 1, (z.zone_name IN ('custom_submissions', 'auto_discovered')),
                 length(z.zone_name) DESC),
    web AS (
        SELECT lower(substring(url from '^[a-z]+://([^/:?#]+)')) AS host,
               count(*) FILTER (WHERE is_up) AS pages,
               mode() WITHIN GROUP (ORDER BY category) FILTER (WHERE is_up) AS category
        FROM web_health WHERE last_crawled >= since GROUP BY 1)
    SELECT coalesce(d.host, w.host) AS host, d.zone_id, d.zone_name,
           coalesce(w.pages, 0) > 0 AS answered, coalesce(w.pages, 0)::integer AS pages,
           w.category
    FROM dns d FULL JOIN web w ON w.host = d.host
    WHERE coalesce(d.host, w.host) IS NOT NULL AND coalesce(d.host, w.host) <> '';
    -- A temporary table has no statistics, and a first cycle makes thousands of hosts
    -- where the statistics knew none: without them the joins below are planned as
    -- nested loops over every pair of hosts.
    ANALYZE history_now;

    INSERT INTO history_hosts (host, zone, first_cycle, first_seen)
    SELECT n.host, coalesce(host_zone(n.host), n.zone_name, 'auto_discovered'), cycle, upto
    FROM history_now n
    WHERE NOT EXISTS (SELECT 1 FROM history_hosts h WHERE h.host = n.host)
    ON CONFLICT (host) DO NOTHING;
    GET DIAGNOSTICS added = ROW_COUNT;
    IF added > 100 THEN
        ANALYZE history_hosts;
    END IF;

    INSERT INTO host_history (cycle_id, host_id, dns_zone_id, answered, pages, category, change)
    SELECT cycle, h.id, n.zone_id, coalesce(n.answered, false), coalesce(n.pages, 0), n.category,
           CASE WHEN h.first_cycle = cycle THEN 'new'
                WHEN h.answered_last AND NOT coalesce(n.answered, false) THEN 'gone'
                WHEN NOT h.answered_last AND coalesce(n.answered, false) AND h.ever_answered
                    THEN 'back' END
    FROM history_hosts h LEFT JOIN history_now n ON n.host = h.host
    WHERE n.host IS NOT NULL OR h.last_seen >= upto - make_interval(days => keep_days)
          OR h.last_cycle IS NULL;  -- a host from before the history: one row, then as seen

    UPDATE history_hosts h
    SET last_cycle = cycle,
        answered_last = x.answered,
        ever_answered = h.ever_answered OR x.answered,
        last_seen = CASE WHEN x.met IS NOT NULL THEN upto ELSE h.last_seen END,
        zone = CASE WHEN x.met IS NOT NULL
                    THEN coalesce(host_zone(h.host), x.zone_name, h.zone) ELSE h.zone END
    FROM (SELECT r.host_id, r.answered, n.host AS met, n.zone_name
          FROM host_history r JOIN history_hosts k ON k.id = r.host_id
          LEFT JOIN history_now n ON n.host = k.host
          WHERE r.cycle_id = cycle) x
    WHERE x.host_id = h.id;

    INSERT INTO history_pages (page_id, host_id, first_cycle, first_seen)
    SELECT w.id, h.id, cycle, upto
    FROM web_health w
    JOIN history_hosts h ON h.host = lower(substring(w.url from '^[a-z]+://([^/:?#]+)'))
    WHERE w.id > (SELECT coalesce(max(page_id), 0) FROM history_pages)
      AND w.last_crawled >= since AND w.is_up
    ON CONFLICT (page_id) DO NOTHING;

    RETURN QUERY SELECT count(*) FILTER (WHERE change = 'new'),
                        count(*) FILTER (WHERE change = 'gone'),
                        count(*) FILTER (WHERE change = 'back')
                 FROM host_history WHERE cycle_id = cycle;
END
$$;

-- Removes up to `batch` rows of host_history from cycles that ended more than
-- `keep_days` days ago; returns how many. The daemon calls it until it returns fewer,
-- each call a short transaction of its own.
CREATE OR REPLACE FUNCTION history_prune(keep_days integer, batch integer)
    RETURNS bigint
    LANGUAGE sql
    AS $$
WITH old AS (
    SELECT r.ctid FROM host_history r
    WHERE r.cycle_id < coalesce((SELECT min(c.id) FROM scan_cycles c
                                 WHERE c.ended >= now() - make_interval(days => keep_days)),
                                (SELECT max(c.id) + 1 FROM scan_cycles c), 0)
    LIMIT batch),
gone AS (DELETE FROM host_history r USING old WHERE r.ctid = old.ctid RETURNING 1)
SELECT count(*) FROM gone
$$;
