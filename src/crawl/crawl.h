// The web crawler: crawl workers, page fetch, extraction, link following, the
// canonical URL form and operator-submitted URLs.
#pragma once

#include <string>
#include <string_view>

// Body of one crawl worker task: takes jobs off spiderQueue forever.
[[noreturn]] void spiderWorker();

// Queues the URLs placed in submitted_urls; run once per scan cycle.
void processSubmittedURLs();
// A crawl job has ended with its outcome stored: a submission it came from leaves
// submitted_urls. Not called for a job a stop request cut short.
struct SpiderJob;
void submittedJobEnded(const SpiderJob& job);

// The canonical form of an absolute URL, the one text by which a page is known.
// An input that does not parse comes back unchanged.
std::string cleanURLForDB(std::string_view inputURL);
