// DNS discovery: zone transfers, delegations and forced lookups, which store DNS
// records and feed the crawl queue.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Harvests one zone from one DNS server (port 53). The caller has raised
// spiderPending for it; the harvest lowers it once, however it ends.
void fetchAndStoreDNS(const std::string& zoneName, const std::string& dnsServer);

// Follows a delegation: asks `dnsServer` (the parent zone's server) for the address of
// name server `nt` and harvests sub-zone `sz` from it. Runs as a task of its own; its
// starter has raised spiderPending for it.
void resolveNameServer(const std::string& sz, const std::string& nt, const std::string& dnsServer);

// Asks `server` for the A records of `hostname`, stores each address under the zone
// and queues a crawl job per stored host. Runs as a task of its own; its starter has
// raised spiderPending for it.
void directLookup(int64_t zoneID, const std::string& hostname, const std::string& server);

// Host labels looked up in front of every harvested zone name, in this order.
extern const std::array<const char*, 46> forceLookups;
