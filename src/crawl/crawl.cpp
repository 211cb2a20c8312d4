// The crawl worker: every crawl job passes the depth rule, the canonical URL, the
// cycle's de-duplication, the skip list and the host's page budget, in that order,
// before its page is fetched; the outcome is then sorted into a dead host (a hop the
// crawl may not take among them), an HTTP error, a wrong content type, or an HTML page
// handed to extraction.
#include "crawl/crawl.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/pending.h"
#include "core/run_state.h"
#include "core/text.h"
#include "core/url.h"
#include "crawl/fetch.h"
#include "crawl/page_context.h"
#include "search/search.h"
#include "store/store.h"

namespace {

constexpr std::string_view skipPatterns[] = {
#include "skip_patterns.inc"
};

std::atomic<PageHandoff> pageHandoff{extractPage};

struct CrawlLimits {
  int64_t maxDepth;
  int64_t maxPagesPerHost;
};

CrawlLimits readLimits() {
  const auto live = cfg.read();
  return {live->MaxDepth, live->MaxPagesPerHost};
}

bool matchesSkipPattern(std::string_view canonicalURL) {
  std::string url = lowerAscii(canonicalURL);
  return std::any_of(std::begin(skipPatterns), std::end(skipPatterns),
                     [&](std::string_view p) { return url.find(p) != std::string::npos; });
}

// A URL the HTTP client cannot be asked for comes back as a failed fetch with the
// parser's reason, so it is counted and logged like any other dead address.
FetchResult fetchPage(const std::string& canonicalURL, const std::string& baseHost,
                      std::chrono::milliseconds timeLimit) {
  const auto url = parseUrl(canonicalURL);
  if (!url || !url->isAbsolute()) {
    FetchResult refused;
    refused.error = url ? "unsupported protocol scheme \"\"" : url.error();
    return refused;
  }
  thread_local PageFetcher fetcher;  // one handle per worker, connections kept open
  return fetcher.fetch(canonicalURL, baseHost, timeLimit);
}

void markDead() {
  metrics::countPage(metrics::PageOutcome::Dead);
}

void markPageDown(const std::string& canonicalURL) {
  if (dbGlobal->exec(sql::kMarkPageDown, {canonicalURL})) search::pageChanged(canonicalURL);
}

void recordDeadHost(const std::string& canonicalURL, const std::string& error) {
  markDead();
  logMsg("[❌ DEAD] Σφάλμα σύνδεσης στο %s: %s", canonicalURL.c_str(), error.c_str());
  markPageDown(canonicalURL);
}

// A hop the crawl may not take ends the page as a dead one, with its own line.
void recordRefusedHop(const std::string& canonicalURL, const FetchResult& page) {
  markDead();
  if (page.panelAddress.empty())
    logMsg("[🚫 SCOPE] %s redirects to %s, outside the network: not followed", canonicalURL.c_str(),
           page.refusedURL.c_str());
  else
    logMsg("[🚫 SCOPE] %s leads to %s, the daemon's own panel at %s: not fetched",
           canonicalURL.c_str(), page.refusedURL.c_str(), page.panelAddress.c_str());
  markPageDown(canonicalURL);
}

void sortOutcome(const SpiderJob& job, const std::string& canonicalURL, FetchResult& page) {
  if (!page.refusedURL.empty()) {
    recordRefusedHop(canonicalURL, page);
    return;
  }
  if (!page.responded) {
    recordDeadHost(canonicalURL, page.error);
    return;
  }
  if (page.status != 200) {
    metrics::countPage(metrics::PageOutcome::HttpError);
    logMsg("[⚠️ HTTP ERROR] Το %s γύρισε κωδικό %d", canonicalURL.c_str(),
           static_cast<int>(page.status));
    return;
  }
  if (page.contentType.find("text/html") == std::string::npos) {
    metrics::countPage(metrics::PageOutcome::SkippedType);
    logMsg("[⚠️ SKIPPED-TYPE] URL: %s | Ήρθε με Content-Type: %s", canonicalURL.c_str(),
           page.contentType.c_str());
    return;
  }
  PageContext context{job,
                      canonicalURL,
                      page.status,
                      std::move(page.contentType),
                      std::move(page.body),
                      std::move(page.bodyError)};
  pageHandoff.load()(context);
}

}  // namespace

void setPageHandoff(PageHandoff handoff) {
  pageHandoff = handoff;
}

void processSpider(const SpiderJob& job, std::chrono::milliseconds fetchTimeLimit) {
  const CrawlLimits limits = readLimits();
  if (job.Depth > limits.maxDepth) return;
  const std::string canonicalURL = cleanURLForDB(job.CurrentURL);
  if (!visitedWeb.insertIfAbsent(canonicalURL)) return;
  if (matchesSkipPattern(canonicalURL)) {
    metrics::countPage(metrics::PageOutcome::SkippedPattern);
    return;
  }
  if (!hostVisitCount.tryTake(job.BaseHost, limits.maxPagesPerHost)) return;
  FetchResult page = fetchPage(canonicalURL, job.BaseHost, fetchTimeLimit);
  sortOutcome(job, canonicalURL, page);
}

void spiderStep(SpiderJob job) {
  PendingGuard pending(spiderPending);
  if (stopRequested.load() == 1) return;
  try {
    processSpider(job);
  } catch (const std::exception& e) {
    logMsg("[❌ CRAWL] %s: %s", job.CurrentURL.c_str(), e.what());
  }
  if (stopRequested.load() != 1) submittedJobEnded(job);
}

void spiderWorker() {
  for (;;) spiderStep(spiderQueue.take());
}

bool queueLinkJob(SpiderJob job) {
  spiderPending.fetch_add(1);
  if (spiderQueue.tryPut(job)) return true;
  spiderPending.fetch_sub(1);
  if (metrics::countLinkDropped())
    logMsg(
        "[⚠️ QUEUE] Crawl queue full: links are dropped while it stays full and queued again "
        "once there is room.");
  return false;
}
