// The web crawler: crawl workers, page fetch, extraction, link following, the
// canonical URL form and operator-submitted URLs.
#pragma once

// Body of one crawl worker task: takes jobs off spiderQueue forever.
[[noreturn]] void spiderWorker();

// Queues the URLs placed in submitted_urls; run once per scan cycle.
void processSubmittedURLs();
