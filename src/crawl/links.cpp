// The link follower: keeps the crawl inside the community network and records the
// link graph.
//
// Every admitted link to another page gets its web_links row, also when its target
// was already taken in this cycle: the popularity score counts the pages that link to
// a page, and that count must not depend on which page the crawl happened to reach
// first. Whether the target was taken only decides whether a job is queued.
//
// The job goes through queueLinkJob, which drops it rather than wait on a full queue.
//
// A host first met through a link gets a page budget of its own, so a site with
// wildcard names that links to new names on every page would take the whole cycle.
// New hosts are therefore admitted per parent domain (the label left of the network's
// suffix, of ".local" or of a configured zone) up to kNewHostsPerParent a cycle; links
// to further new hosts under that parent are recorded in the graph and not crawled,
// and kNewHostsPerCycle under all parents together. A host whose job the full crawl
// queue drops gives its admission back.
//
// The scope rule (inCrawlScope) is the crawl's one: the fetch asks it for every hop of
// a redirect too.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/text.h"
#include "core/url.h"
#include "crawl/crawl.h"
#include "crawl/extract.h"
#include "crawl/page_context.h"
#include "crawl/scope.h"
#include "store/batch.h"
#include "store/store.h"

namespace {

// New hosts met through links that one parent domain may add to a cycle.
constexpr int64_t kNewHostsPerParent = 1000;
// New hosts met through links that a cycle takes in all, under every parent together.
// A community network has a few thousand hosts, most of them found by the harvest;
// this is several times that, and bounds what one page listing tens of thousands of
// parents ("x1.ovra", "x2.ovra", ...) can add.
constexpr int64_t kNewHostsPerCycle = 20000;

bool isDomainOf(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The configured zones, lower-cased and without their trailing dot. Each thread keeps
// its own copy and makes it again only when the configuration was written since.
const std::vector<std::string>& configuredZones() {
  thread_local struct {
    uint64_t writes = UINT64_MAX;
    std::vector<std::string> zones;
  } kept;
  const uint64_t writes = cfg.writes();
  if (writes == kept.writes) return kept.zones;
  std::vector<std::string> names;
  if (const auto live = cfg.read(); live->ZoneNames) names = *live->ZoneNames;
  kept.zones.clear();
  for (std::string_view zone : names) {
    if (zone.ends_with('.')) zone.remove_suffix(1);
    kept.zones.push_back(lowerHostName(zone));
  }
  kept.writes = writes;
  return kept.zones;
}

bool inConfiguredZone(std::string_view host) {
  for (const std::string& z : configuredZones())
    if (host == z || isDomainOf(host, z)) return true;
  return false;
}

// The longest of the network's suffixes and the configured zones that `host` ends
// with (or equals), without its leading dot; empty when there is none.
std::string anchorOf(std::string_view host) {
  std::string best;
  for (std::string_view suffix : {kNetworkSuffix, std::string_view(".local")})
    if (host.ends_with(suffix) && suffix.size() - 1 > best.size()) best = suffix.substr(1);
  for (const std::string& z : configuredZones())
    if ((host == z || isDomainOf(host, z)) && z.size() > best.size()) best = z;
  return best;
}

// The parent domain whose budget a new host spends: the anchor and one label to its
// left ("foo.ovra" for "a.b.foo.ovra"), the zone itself for a zone's own name, and the
// last two labels for a host under neither.
std::string parentDomain(std::string_view host) {
  std::string anchor = anchorOf(host);
  if (anchor.empty()) {
    const size_t dot = host.rfind('.');
    if (dot == std::string_view::npos) return std::string(host);
    anchor = host.substr(dot + 1);
  }
  if (host.size() <= anchor.size()) return std::string(host);
  const std::string_view left = host.substr(0, host.size() - anchor.size() - 1);
  const size_t dot = left.rfind('.');
  return std::string(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

// Whether the crawl may take a job for a host other than the page's own.
// An admission the caller gives back (forgetNewHost) when its job is not queued.
bool admitNewHost(const std::string& host) {
  const std::string parent = parentDomain(host);
  switch (linkHostBudget.tryAdmit(parent, host, kNewHostsPerParent, kNewHostsPerCycle)) {
    case NameBudget::Admission::Known:
    case NameBudget::Admission::Admitted:
      return true;
    case NameBudget::Admission::FirstRefused:
      logMsg(
          "[⚠️ CRAWL] New hosts under %s reached the limit of %lld a cycle: links to further "
          "new hosts under it are recorded, not crawled",
          parent.c_str(), static_cast<long long>(kNewHostsPerParent));
      return false;
    case NameBudget::Admission::FirstOverTotal:
      logMsg(
          "[⚠️ CRAWL] New hosts met through links reached the limit of %lld a cycle: links to "
          "further new hosts are recorded, not crawled",
          static_cast<long long>(kNewHostsPerCycle));
      return false;
    case NameBudget::Admission::Refused:
    case NameBudget::Admission::OverTotal:
      return false;
  }
  return false;
}

void forgetNewHost(const std::string& host) {
  linkHostBudget.forget(parentDomain(host), host);
}

bool isNumber(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return std::all_of(label.begin() + 2, label.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  return !label.empty() &&
         std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The id of the discovered host's 'Scraped' record, or the page's own record id when
// the statement gives none.
int64_t discoveredRecordId(const std::string& host, int64_t pageRecordId, StatementBatch& batch) {
  const int64_t zoneId = batch.queryId(sql::kUpsertDiscoveredZone).valueOr(0);
  return batch.queryId(sql::kUpsertScrapedRecord, {zoneId, host}).valueOr(pageRecordId);
}

}  // namespace

bool isIpLiteralHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  if (host.size() > 1 && host.ends_with('.')) host.remove_suffix(1);
  size_t dot = host.rfind('.');
  return isNumber(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

bool inCrawlScope(std::string_view scheme, std::string_view host, std::string_view baseHost) {
  if (scheme != "http" && scheme != "https") return false;
  if (isIpLiteralHost(host)) return host == baseHost;
  if (host == baseHost || isDomainOf(host, baseHost)) return true;
  if (host.ends_with(kNetworkSuffix) || host.ends_with(".local")) return true;
  return inConfiguredZone(host);
}

void followLink(const PageContext& page, std::string_view href) {
  StatementBatch batch(*dbGlobal);
  followLink(page, href, batch);
}

void followLink(const PageContext& page, std::string_view href, StatementBatch& batch) {
  if (stopRequested.load() != 0) return;
  const auto ref = parseUrl(href);
  if (!ref) return;
  // The base extraction parsed for the page; a page handed here without one (a test's)
  // resolves against its job's URL.
  std::optional<Url> parsed;
  if (!page.base)
    if (auto url = parseUrl(page.job.CurrentURL)) parsed = std::move(*url);
  const Url* base = page.base ? &*page.base : parsed ? &*parsed : nullptr;
  if (!base) return;
  const Url target = base->resolve(*ref);
  const std::string host = lowerHostName(target.hostname());
  if (!inCrawlScope(target.scheme, host, page.job.BaseHost)) return;

  const std::string canonical = cleanURLForDB(target.str());
  if (canonical == page.canonicalURL) return;  // a page's link to itself is no vote
  batch.exec(sql::kInsertLink, {page.canonicalURL, canonical});
  if (visitedWeb.contains(canonical)) return;

  int64_t recordId = page.job.RecordID;
  const bool newHost = host != page.job.BaseHost;
  if (newHost) {
    if (!admitNewHost(host)) return;
    recordId = discoveredRecordId(host, recordId, batch);
  }
  // A job not queued (a full crawl queue) gives back what its host spent.
  if (recordId >= 1 && queueLinkJob({recordId, canonical, host, page.job.Depth + 1})) return;
  if (newHost) forgetNewHost(host);
}
