// Inside the crawler: the hand-off from the crawl worker to page extraction.
#pragma once

#include <string>

#include "core/core.h"

// One fetched page that answered 200 with an HTML content type.
struct PageContext {
  SpiderJob job;             // the job as queued (CurrentURL not canonicalised)
  std::string canonicalURL;  // cleanURLForDB(job.CurrentURL): the page's key
  long status = 0;
  std::string contentType;   // first Content-Type value, empty when absent
  std::string body;          // the whole body as received (decompressed)
  std::string bodyError;     // set when the body could not be read to its end
};

// Decodes, parses and stores the page, queues its classification job and follows its
// links. Returns when the page is done with; never throws for a bad page.
void extractPage(PageContext& page);
