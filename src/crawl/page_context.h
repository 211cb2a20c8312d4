// Inside the crawler: the hand-off from the crawl worker to page extraction.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/run_state.h"
#include "core/url.h"
#include "crawl/fetch.h"

// One fetched page that answered 200 with an HTML content type.
struct PageContext {
  SpiderJob job;             // the job as queued (CurrentURL not canonicalised)
  std::string canonicalURL;  // cleanURLForDB(job.CurrentURL): the page's key
  long status = 0;
  std::string contentType;  // first Content-Type value, empty when absent
  std::string body;         // the whole body as received (decompressed)
  std::string bodyError;    // set when the body could not be read to its end
  // What the page's links and images resolve against, parsed once for the page: its
  // first <base href>, itself resolved against job.CurrentURL; job.CurrentURL when the
  // page has none. Nothing before extraction sets it (a link is then resolved against
  // job.CurrentURL), and when job.CurrentURL does not parse.
  std::optional<Url> base{};
};

// Decodes, parses and stores the page, queues its classification job and follows its
// links. Returns when the page is done with; never throws for a bad page.
void extractPage(PageContext& page);

// Puts a link job on spiderQueue without waiting. A crawl worker must never block on
// its own full queue, so when spiderQueue is full the job is dropped: its pending
// count is given back, linksDropped counts it and the first drop of a cycle is logged.
// True when the job was queued.
bool queueLinkJob(SpiderJob job);

// One crawl job, from the depth rule to the end of its page; its fetch has
// `fetchTimeLimit` in all.
void processSpider(const SpiderJob& job,
                   std::chrono::milliseconds fetchTimeLimit = kFetchTimeLimit);

// One turn of a crawl worker: the job is dropped when a stop was requested, else
// processed; either way spiderPending is lowered once for it.
void spiderStep(SpiderJob job);

// The stage a 200 HTML page is handed to: extractPage, unless a test or a benchmark
// puts another in its place.
using PageHandoff = void (*)(PageContext&);
void setPageHandoff(PageHandoff handoff);
