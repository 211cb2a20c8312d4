// DNS discovery: zone transfers, delegations and forced lookups, which store DNS
// records and feed the crawl queue.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// Limits of the DNS harvest. A harvest hands its limits on to the lookups and the
// delegations it starts; tests pass lower ones.
struct DnsLimits {
  std::chrono::milliseconds dial{5000};         // TCP connect and request send
  std::chrono::milliseconds perMessage{10000};  // each message of a transfer
  std::chrono::milliseconds query{2000};        // a whole UDP query
  // A transfer's waits for the server's messages, in all; the time the harvest spends
  // storing what it received does not count.
  std::chrono::milliseconds transferTotal{60000};
  int64_t transferRecords = 1'000'000;  // records taken from one transfer
  int64_t delegatedZones = 1000;        // zones followed through delegations, per cycle
};

// Name servers asked for one delegated zone in a cycle; its other NS records are not
// followed.
inline constexpr int64_t kNameServersPerZone = 16;
// Forced lookups in a row that a name server may leave unanswered in a cycle; past
// them its further forced lookups in the cycle are not sent. Without it, a server
// that answers its transfers and name-server queries but never its own lookups would
// hold the query pool for 47 lookup limits per zone it serves.
inline constexpr int kLookupMissesPerServer = 4;
// The threads of the DNS work: short lookups (a forced lookup, a delegation's
// name-server query) on one pool, delegated zone harvests on another. Cycle-started
// harvests of the configured zones run in tasks of their own.
inline constexpr size_t kDnsQueryThreads = 32;
inline constexpr size_t kDnsHarvestThreads = 16;
// DNS tasks that may wait for a thread, per pool.
inline constexpr size_t kDnsQueueCapacity = 100000;

// Harvests one zone from one DNS server (port 53). The caller has raised
// spiderPending for it; the harvest lowers it once, however it ends.
void fetchAndStoreDNS(const std::string& zoneName, const std::string& dnsServer,
                      const DnsLimits& limits = {});

// Follows a delegation: asks `dnsServer` (the parent zone's server) for the address of
// name server `nt` and hands the harvest of sub-zone `sz` from that address to the
// harvest pool, with a count of its own raised first. Runs as a task of the query
// pool, which its starter has raised spiderPending for; it never waits for the
// harvest, so it never holds a thread that the harvest may need.
void resolveNameServer(const std::string& sz, const std::string& nt, const std::string& dnsServer,
                       const DnsLimits& limits = {});

// Asks `server` for the A records of `hostname`, stores each address under the zone
// and queues a crawl job per stored host. Runs as a task of the query pool; its
// starter has raised spiderPending for it. Sends nothing to a server that has left
// kLookupMissesPerServer lookups in a row unanswered in this cycle.
void directLookup(int64_t zoneID, const std::string& hostname, const std::string& server,
                  const DnsLimits& limits = {});

// Host labels looked up in front of every harvested zone name, in this order.
extern const std::array<const char*, 46> forceLookups;
