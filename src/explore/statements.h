// Every statement of the readers, as named constants. They run on the readers' own
// read-only connections (explore.cpp), never on the crawl's. The longer ones are
// functions of schema.sql, where psql can run and explain them.
#pragma once

namespace explore::sql {

// Every zone, with its server and when it was last harvested.
inline constexpr const char* kZones =
    "SELECT zone_name, dns_server_ip, to_char(last_synced AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM zones ORDER BY zone_name";

// Every harvested record of zone $1 ('' for all), with what the crawl found behind its
// host: up ("t" or "f"), stored pages and most frequent category.
inline constexpr const char* kHosts =
    "SELECT zone_name, hostname, record_type, value, up, pages, category FROM host_directory($1)";

// The last $1 scan cycles, newest first; times in seconds since the epoch.
inline constexpr const char* kCycles =
    "SELECT extract(epoch FROM started), extract(epoch FROM ended), outcome, duration_seconds, "
    "active, dead, skipped, media, links_dropped, classified, provider_failures, zones, hosts, "
    "categories FROM scan_cycle_history($1)";

// One host's page ($1: the host in lower case, without a trailing dot): its zone, up
// ("t" or "f"), whether it answered in the last cycle ("t", "f" or NULL), category,
// stored pages, first and last seen; no row for a host with no record and no page.
inline constexpr const char* kHost =
    "SELECT host, zone, up, answered_last_cycle, category, pages, first_seen, last_seen "
    "FROM host_summary($1)";

// Its A and CNAME records ('record'), then the CNAME records that point at it ('alias').
inline constexpr const char* kHostRecords =
    "SELECT kind, hostname, record_type, value, zone_name FROM host_records($1)";

// $3 of its stored pages after the first $2, by URL.
inline constexpr const char* kHostPages =
    "SELECT url, title, category, status_code, up FROM host_pages($1, $2, $3)";

// The $2 other hosts that link to it most, with their numbers of links, counted over
// $3 of the links to it at most, and how many were read.
inline constexpr const char* kHostLinkedFrom =
    "SELECT host, links, read FROM host_linked_from($1, $2, $3)";

}  // namespace explore::sql
