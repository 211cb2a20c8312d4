// DNS discovery: zone transfers, delegations and forced lookups, which store DNS
// records and feed the crawl queue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

// Time limits of the DNS exchanges. A harvest hands its limits on to the lookups and
// the delegations it starts; tests pass shorter ones.
struct DnsLimits {
  std::chrono::milliseconds dial{5000};         // TCP connect and request send
  std::chrono::milliseconds perMessage{10000};  // each message of a transfer
  std::chrono::milliseconds query{2000};        // a whole UDP query
};

// Harvests one zone from one DNS server (port 53). The caller has raised
// spiderPending for it; the harvest lowers it once, however it ends.
void fetchAndStoreDNS(const std::string& zoneName, const std::string& dnsServer,
                      const DnsLimits& limits = {});

// Follows a delegation: asks `dnsServer` (the parent zone's server) for the address of
// name server `nt` and harvests sub-zone `sz` from it. Runs as a task of its own; its
// starter has raised spiderPending for it.
void resolveNameServer(const std::string& sz, const std::string& nt, const std::string& dnsServer,
                       const DnsLimits& limits = {});

// Asks `server` for the A records of `hostname`, stores each address under the zone
// and queues a crawl job per stored host. Runs as a task of its own; its starter has
// raised spiderPending for it.
void directLookup(int64_t zoneID, const std::string& hostname, const std::string& server,
                  const DnsLimits& limits = {});

// Host labels looked up in front of every harvested zone name, in this order.
extern const std::array<const char*, 46> forceLookups;
