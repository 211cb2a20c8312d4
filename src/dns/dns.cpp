// The zone harvest and the two kinds of task it starts.
//
// Pending rule: every harvest, lookup and name-server task holds exactly one count in
// spiderPending, raised by whoever starts it and lowered by a PendingGuard at the top
// of the task body, so every way out (stop flag, refused transfer, database error,
// exception) gives it back. Counts for new work are raised before the work is handed
// over: before a task is queued on a pool and before a crawl job is put on
// spiderQueue. A pool that refuses a task (queue full) has the count given back at
// once.
//
// What one name server can make the harvest spend is bounded: lookups and name-server
// queries run on the query pool and delegated harvests on the harvest pool, each with
// a fixed number of threads (see task_pool.h for why they cannot deadlock); a cycle
// follows at most DnsLimits::delegatedZones delegated zones and kNameServersPerZone
// name servers for each; a name server that leaves kLookupMissesPerServer forced
// lookups in a row unanswered gets no more of them in the cycle; a transfer gives at most
// DnsLimits::transferRecords records and waits DnsLimits::transferTotal for them in all.
#include "dns/dns.h"

#include "core/log.h"
#include "core/metrics.h"
#include "core/pending.h"
#include "core/run_state.h"
#include "core/text.h"
#include "dns/task_pool.h"
#include "dns/wire.h"
#include "store/store.h"

constexpr std::array<const char*, 46> forceLookups = {
#include "force_lookups.inc"
};
// The list file must fill the array: a short list would leave empty labels at its end.
static_assert(forceLookups.back() != nullptr);

namespace {

std::string withoutTrailingDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Whether a name from a DNS answer can be a crawl job's host: letters, digits,
// hyphens and dots, labels of 1 to 63 bytes, 253 in all, and a last label that is not
// a number (a name a URL parser would read as an IPv4 address). A DNS server is
// outside input: an owner name can hold any byte, and one like
// "127.0.0.1:19999/internal?.x.ovra" would otherwise become a URL of another host.
bool isValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t labelStart = 0;
  bool numericLabel = true;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      size_t length = i - labelStart;
      if (length < 1 || length > 63) return false;
      labelStart = i + 1;
      if (i < host.size()) numericLabel = true;
      continue;
    }
    char c = host[i];
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter && c != '-') return false;
    if (!digit) numericLabel = false;
  }
  return !numericLabel;
}

// Queues the depth-0 crawl job of a stored host (given without its trailing dot), when
// the name is a valid host name. The record stays stored either way; the first such
// name of a cycle is logged.
void queueCrawl(int64_t recordID, const std::string& host) {
  if (!isValidHostName(host)) {
    if (invalidHostNames.fetch_add(1) == 0)
      logMsg(
          "[⚠️ DNS] Not a valid host name, stored but not crawled: '%s' (other such names "
          "in this cycle are not logged)",
          host.c_str());
    return;
  }
  spiderPending.fetch_add(1);
  spiderQueue.put(SpiderJob{recordID, "http://" + host, host, 0});
}

// Raises the count for a new task, then queues it. When the pool refuses it (its
// queue is full) the count is given back and the first refusal of the cycle logged,
// so a refused task never holds a cycle open, and the harvest goes on with its other
// tasks and its transfer. True when the pool took the task.
bool startCounted(TaskPool& pool, const char* name, std::function<void()> body) {
  spiderPending.fetch_add(1);
  if (pool.trySubmit(name, std::move(body))) return true;
  spiderPending.fetch_sub(1);
  if (dnsTasksDropped.fetch_add(1) == 0)
    logMsg(
        "[⚠️ DNS] DNS task queue full: lookups and delegations are dropped while it stays "
        "full.");
  return false;
}

void startDirectLookup(int64_t zoneID, std::string hostname, const std::string& server,
                       const DnsLimits& limits) {
  if (lookupBreaker.tripped(server)) return;
  startCounted(queryPool(), "dns/lookup", [zoneID, hostname = std::move(hostname), server, limits] {
    directLookup(zoneID, hostname, server, limits);
  });
}

// Whether the cycle follows this NS record: its zone within the cycle's delegated
// zones, its name server within the zone's first kNameServersPerZone (a repeated record
// is followed once). When it does, the record holds one admission of its zone and one
// of its name server, which the caller gives back if the work is not accepted;
// when it does not, it holds none.
bool followDelegation(const std::string& zoneKey, const std::string& server,
                      const DnsLimits& limits) {
  const auto zone = delegatedZones.tryAdmit("", zoneKey, limits.delegatedZones);
  if (zone == NameBudget::Admission::FirstRefused)
    logMsg(
        "[⚠️ DNS] Delegations reached the limit of %lld zones a cycle: %s and further "
        "delegated zones are not harvested",
        static_cast<long long>(limits.delegatedZones), zoneKey.c_str());
  if (refused(zone)) return false;
  const auto admitted = delegationServers.tryAdmit(zoneKey, server, kNameServersPerZone);
  if (admitted == NameBudget::Admission::FirstRefused)
    logMsg(
        "[⚠️ DNS] Delegation of %s names more than %lld name servers: the others are not asked",
        zoneKey.c_str(), static_cast<long long>(kNameServersPerZone));
  if (admitted == NameBudget::Admission::Admitted) return true;
  if (!refused(admitted)) delegationServers.forget(zoneKey, server);
  delegatedZones.forget("", zoneKey);
  return false;
}

void startResolveNameServer(std::string sz, std::string nt, const std::string& server,
                            const DnsLimits& limits) {
  const std::string zoneKey = dnswire::absoluteName(sz);
  const std::string serverName = lowerAscii(nt);
  if (!followDelegation(zoneKey, serverName, limits)) return;
  if (startCounted(queryPool(), "dns/ns", [sz = std::move(sz), nt = std::move(nt), server, limits] {
        resolveNameServer(sz, nt, server, limits);
      }))
    return;
  delegationServers.forget(zoneKey, serverName);
  delegatedZones.forget("", zoneKey);
}

void storeAddressRecord(int64_t zoneID, const std::string& name, const std::string& address) {
  auto id = dbGlobal->queryId(sql::kUpsertRecord, {zoneID, name, "A", address});
  if (!id) {
    logMsg("[❌ DB ERROR] Αποτυχία αποθήκευσης DNS ρεκόρ '%s': %s", name.c_str(),
           id.error().c_str());
    return;
  }
  if (*id > 0) queueCrawl(*id, withoutTrailingDot(name));
}

void storeAliasRecord(int64_t zoneID, const std::string& name, const std::string& target) {
  auto id = dbGlobal->queryId(sql::kUpsertRecord, {zoneID, name, "CNAME", target});
  if (id && *id > 0) queueCrawl(*id, withoutTrailingDot(name));
}

void handleRecord(int64_t zoneID, const std::string& zoneKey, const std::string& dnsServer,
                  const DnsLimits& limits, const dnswire::Record& record) {
  const std::string name = lowerAscii(record.owner);
  switch (record.type) {
    case dnswire::kTypeA:
      storeAddressRecord(zoneID, name, record.data);
      break;
    case dnswire::kTypeCNAME:
      storeAliasRecord(zoneID, name, record.data);
      break;
    case dnswire::kTypeNS:
      if (dnswire::absoluteName(name) != zoneKey)
        startResolveNameServer(name, record.data, dnsServer, limits);
      break;
  }
}

// Takes the transfer's batches in order; stops at an error batch, a stop request or
// the record limit.
void harvestTransfer(dnswire::AxfrTransfer& transfer, int64_t zoneID, const std::string& zoneKey,
                     const std::string& dnsServer, const DnsLimits& limits) {
  int64_t taken = 0;
  while (auto batch = transfer.next()) {
    if (!batch->error.empty()) {
      logMsg("[⚠️ DNS] Ενδιάμεσο σφάλμα AXFR για %s: %s", zoneKey.c_str(),
             batch->error.c_str());
      metrics::countTransfer(metrics::TransferOutcome::Error);
      return;
    }
    for (const dnswire::Record& record : batch->records) {
      if (stopRequested.load() == 1) {  // abandoning closes the connection
        metrics::countTransfer(metrics::TransferOutcome::Abandoned);
        return;
      }
      if (++taken > limits.transferRecords) {  // abandoning closes the connection
        logMsg(
            "[⚠️ DNS] Zone transfer of %s stopped at the limit of %lld records: the rest of "
            "the zone is not stored",
            zoneKey.c_str(), static_cast<long long>(limits.transferRecords));
        metrics::countTransfer(metrics::TransferOutcome::Limited);
        return;
      }
      handleRecord(zoneID, zoneKey, dnsServer, limits, record);
    }
  }
  metrics::countTransfer(metrics::TransferOutcome::Complete);
}

}  // namespace

void fetchAndStoreDNS(const std::string& zoneName, const std::string& dnsServer,
                      const DnsLimits& limits) {
  PendingGuard pending(spiderPending);
  if (stopRequested.load() == 1) return metrics::countHarvest(metrics::HarvestOutcome::Stopped);

  const std::string zoneKey = dnswire::absoluteName(lowerAscii(zoneName));
  if (!visitedZones.insertIfAbsent(zoneKey))
    return metrics::countHarvest(metrics::HarvestOutcome::AlreadyHarvested);

  auto zone = dbGlobal->queryId(sql::kUpsertZone, {withoutTrailingDot(zoneKey), dnsServer});
  if (!zone) {
    logMsg("[❌ DB ERROR] Αποτυχία αποθήκευσης Ζώνης '%s': %s", zoneKey.c_str(),
           zone.error().c_str());
    metrics::countHarvest(metrics::HarvestOutcome::DatabaseError);
    return;
  }
  const int64_t zoneID = *zone;
  metrics::countHarvest(metrics::HarvestOutcome::Harvested);

  startDirectLookup(zoneID, zoneKey, dnsServer, limits);
  for (const char* label : forceLookups)
    startDirectLookup(zoneID, std::string(label) + "." + zoneKey, dnsServer, limits);

  auto transfer = dnswire::AxfrTransfer::start(zoneKey, dnsServer, limits);
  if (!transfer) {
    logMsg("[⚠️ DNS] Zone Transfer (AXFR) Failed for %s: %s", zoneKey.c_str(),
           transfer.error().c_str());
    metrics::countTransfer(metrics::TransferOutcome::NotStarted);
    return;
  }
  harvestTransfer(*transfer, zoneID, zoneKey, dnsServer, limits);
}

void resolveNameServer(const std::string& sz, const std::string& nt, const std::string& dnsServer,
                       const DnsLimits& limits) {
  PendingGuard pending(spiderPending);
  if (stopRequested.load() == 1) return;
  auto reply = dnswire::queryA(nt, dnsServer, limits);
  if (!reply || reply->answers.empty()) return;
  const dnswire::Record& first = reply->answers.front();
  if (first.type != dnswire::kTypeA || first.data.empty()) return;
  // A harvest the pool cannot take gives back the delegation's hold on its zone, so the
  // zone is not counted for a harvest that never runs. The name server stays asked.
  if (!startCounted(harvestPool(), "dns/subzone",
                    [sz, address = first.data, limits] { fetchAndStoreDNS(sz, address, limits); }))
    delegatedZones.forget("", dnswire::absoluteName(sz));
}

void directLookup(int64_t zoneID, const std::string& hostname, const std::string& server,
                  const DnsLimits& limits) {
  PendingGuard pending(spiderPending);
  if (stopRequested.load() == 1) return;
  if (lookupBreaker.tripped(server)) return;
  auto reply = dnswire::queryA(hostname, server, limits);
  if (lookupBreaker.record(server, static_cast<bool>(reply), kLookupMissesPerServer))
    logMsg(
        "[⚠️ DNS] Name server %s left %d lookups in a row unanswered: its further forced "
        "lookups in this cycle are not sent",
        server.c_str(), kLookupMissesPerServer);
  if (!reply) return;
  for (const dnswire::Record& answer : reply->answers) {
    if (answer.type != dnswire::kTypeA || answer.data.empty()) continue;
    const std::string h = lowerAscii(answer.owner);
    auto id = dbGlobal->queryId(sql::kUpsertRecord, {zoneID, h, "A", answer.data});
    if (!id) {
      logMsg("[❌ DB ERROR] Αποτυχία αποθήκευσης Force Lookup '%s': %s", h.c_str(),
             id.error().c_str());
      continue;
    }
    if (*id > 0) queueCrawl(*id, withoutTrailingDot(h));
  }
}
