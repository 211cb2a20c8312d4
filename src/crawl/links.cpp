// The link follower: keeps the crawl inside the community network and records the
// link graph.
//
// Every admitted link to another page gets its web_links row, also when its target
// was already taken in this cycle: the popularity score counts the pages that link to
// a page, and that count must not depend on which page the crawl happened to reach
// first. Whether the target was taken only decides whether a job is queued.
//
// The job goes through queueLinkJob, which drops it rather than wait on a full queue.
#include <algorithm>

#include "core/config.h"
#include "core/run_state.h"
#include "core/text.h"
#include "core/url.h"
#include "crawl/crawl.h"
#include "crawl/extract.h"
#include "crawl/page.h"
#include "store/batch.h"
#include "store/store.h"

namespace {

bool isDomainOf(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool inConfiguredZone(std::string_view host) {
  const auto live = cfg.read();
  if (!live->ZoneNames) return false;
  for (const std::string& name : *live->ZoneNames) {
    std::string_view zone = name;
    if (zone.ends_with('.')) zone.remove_suffix(1);
    const std::string z = lowerHostName(zone);
    if (host == z || isDomainOf(host, z)) return true;
  }
  return false;
}

bool inScope(std::string_view host, std::string_view baseHost) {
  if (host == baseHost || isDomainOf(host, baseHost)) return true;
  if (host.ends_with(kNetworkSuffix) || host.ends_with(".local")) return true;
  return inConfiguredZone(host);
}

// The id of the discovered host's 'Scraped' record, or the page's own record id when
// the statement gives none.
int64_t discoveredRecordId(const std::string& host, int64_t pageRecordId, StatementBatch& batch) {
  const int64_t zoneId = batch.queryId(sql::kUpsertDiscoveredZone).valueOr(0);
  return batch.queryId(sql::kUpsertScrapedRecord, {zoneId, host}).valueOr(pageRecordId);
}

}  // namespace

void followLink(const PageContext& page, std::string_view href) {
  StatementBatch batch(*dbGlobal);
  followLink(page, href, batch);
}

void followLink(const PageContext& page, std::string_view href, StatementBatch& batch) {
  if (stopRequested.load() != 0) return;
  const auto ref = parseUrl(href);
  if (!ref) return;
  const auto base = parseUrl(page.baseURL.empty() ? page.job.CurrentURL : page.baseURL);
  if (!base) return;
  const Url target = base->resolve(*ref);
  const std::string host = lowerHostName(target.hostname());
  if (!inScope(host, page.job.BaseHost)) return;
  if (target.scheme != "http" && target.scheme != "https") return;

  const std::string canonical = cleanURLForDB(target.str());
  if (canonical == page.canonicalURL) return;  // a page's link to itself is no vote
  batch.exec(sql::kInsertLink, {page.canonicalURL, canonical});
  if (visitedWeb.contains(canonical)) return;

  int64_t recordId = page.job.RecordID;
  if (host != page.job.BaseHost) recordId = discoveredRecordId(host, recordId, batch);
  if (recordId < 1) return;
  queueLinkJob({recordId, canonical, host, page.job.Depth + 1});
}
