#include "crawl/crawl.h"

#include "core/core.h"

void spiderWorker() {
  for (;;) {
    SpiderJob job = spiderQueue.take();
    PendingGuard pending(spiderPending);
  }
}

void processSubmittedURLs() {}
