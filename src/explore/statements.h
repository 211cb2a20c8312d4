// Every statement of the readers, as named constants. They run on the readers' own
// read-only connections (explore.cpp), never on the crawl's.
#pragma once

namespace explore::sql {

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
