// Inside the crawler: the link follower of extraction.
#pragma once

#include <string_view>

#include "crawl/page_context.h"
#include "page/page.h"

// The top-level suffix of the community network's host names.
inline constexpr std::string_view kNetworkSuffix = ".ovra";

// Follows one link of a live page: scope, link row, discovered host, job one level deeper.
// `href` is the a element's first href attribute, empty when it has none.
void followLink(const PageContext& page, std::string_view href);
// The same, with the link's statements queued on the page's batch: they are sent with
// the next statement that needs an answer, or when the batch runs.
class StatementBatch;
void followLink(const PageContext& page, std::string_view href, StatementBatch& batch);
