// The statements of the network's history readers (history.cpp), as named constants.
// They run on the readers' read-only connections. Times are UTC, RFC 3339.
#pragma once

namespace explore::sql {

// One host of the history, by name ($1, compared without case and trailing dot).
inline constexpr const char* kHistoryHost =
    "SELECT id, host, zone, first_cycle, to_char(first_seen AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), last_cycle, to_char(last_seen AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), answered_last FROM history_hosts WHERE host = "
    "lower(rtrim($1, '.'))";

// The last $2 rows of host $1 (history_hosts.id), newest first: cycle, its end, the
// zone DNS gave the host in it (NULL: not in DNS), answered, pages, category, change.
inline constexpr const char* kHistoryRows =
    "SELECT r.cycle_id, to_char(c.ended AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
    "z.zone_name, r.answered, r.pages, r.category, r.change FROM host_history r JOIN scan_cycles "
    "c ON c.id = r.cycle_id LEFT JOIN zones z ON z.id = r.dns_zone_id WHERE r.host_id = $1 ORDER "
    "BY r.cycle_id DESC LIMIT $2";

// The recorded cycles of a window, newest first: $1 'cycle' (the last one), else an
// interval ('1 day', '7 days') before now.
inline constexpr const char* kHistoryWindow =
    "SELECT c.id, to_char(c.ended AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM "
    "scan_cycles c WHERE CASE WHEN $1 = 'cycle' THEN c.id = (SELECT max(cycle_id) FROM "
    "host_history) ELSE c.ended >= now() - $1::interval AND c.id >= (SELECT min(cycle_id) FROM "
    "host_history) END ORDER BY c.id DESC";

// Hosts that changed ($3: a list of 'new', 'gone', 'back') in cycles $1 to $2, in zone
// $4 ('' for all), newest first, at most $5: host, zone, change, cycle, its end.
inline constexpr const char* kHostChanges =
    "SELECT h.host, h.zone, r.change, r.cycle_id, to_char(c.ended AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM host_history r JOIN history_hosts h ON h.id = "
    "r.host_id JOIN scan_cycles c ON c.id = r.cycle_id WHERE r.change IS NOT NULL AND r.cycle_id "
    "BETWEEN $1 AND $2 AND r.change = ANY (string_to_array($3, ',')) AND ($4 = '' OR h.zone = "
    "$4) ORDER BY r.cycle_id DESC, h.host LIMIT $5";

// Pages first stored in cycles $1 to $2, in zone $3 ('' for all), newest first, at most
// $4: URL, title, host, zone, cycle, when.
inline constexpr const char* kNewPages =
    "SELECT w.url, w.page_title, h.host, h.zone, p.first_cycle, to_char(p.first_seen AT TIME "
    "ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM history_pages p JOIN history_hosts h ON "
    "h.id = p.host_id JOIN web_health w ON w.id = p.page_id WHERE p.first_cycle BETWEEN $1 AND "
    "$2 AND ($3 = '' OR h.zone = $3) ORDER BY p.first_cycle DESC, w.url LIMIT $4";

// The last $1 recorded cycles, newest first: id and end.
inline constexpr const char* kStripCycles =
    "SELECT c.id, to_char(c.ended AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM "
    "scan_cycles c WHERE c.outcome = 'complete' AND EXISTS (SELECT 1 FROM host_history r WHERE "
    "r.cycle_id = c.id) ORDER BY c.id DESC LIMIT $1";

// Every host with a row in cycles $1 to $2, in zone $3 ('' for all): host, zone, first
// cycle, answered in its latest row, ever answered, and its rows as
// "cycle:state,..." (a answered, n no answer, x not in DNS and no answer).
inline constexpr const char* kStrips =
    "SELECT h.host, h.zone, h.first_cycle, h.answered_last, h.ever_answered, "
    "string_agg(r.cycle_id || ':' || CASE WHEN r.answered THEN 'a' WHEN r.dns_zone_id IS NULL "
    "THEN 'x' ELSE 'n' END, ',' ORDER BY r.cycle_id) FROM host_history r JOIN history_hosts h ON "
    "h.id = r.host_id WHERE r.cycle_id BETWEEN $1 AND $2 AND ($3 = '' OR h.zone = $3) GROUP BY "
    "h.id ORDER BY h.zone, h.host";

}  // namespace explore::sql
