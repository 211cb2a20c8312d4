// Inside the crawler: what extraction reads out of a page, and the link follower.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crawl/page.h"

// An img element that has a src attribute.
struct PageImage {
  std::string src;  // first src, as written
  std::string alt;  // first alt, white space trimmed; empty when absent
};

// Everything extraction takes from one parsed page.
struct PageFacts {
  std::vector<PageImage> images;  // every img with a src, in document order
  std::string title;              // all title elements' text, joined and trimmed
  std::string metaDescription;    // content of the first meta name="description"
  std::string bodyText;  // body text outside the removed elements, words joined by one blank
  std::vector<std::string>
      links;  // first href of every a outside the removed elements ("" if none)
};

// How the page is handed to the parser: skimmed (text runs as placeholders, script and
// style bodies left out; see skim.h), or whole. Both give the same facts.
enum class ParseInput { Skimmed, Whole };

// Parses UTF-8 HTML and reads its facts; nothing when the parser gives no tree. A page
// that nests elements too deeply is parsed up to the cut below.
std::optional<PageFacts> readPage(std::string_view html, ParseInput input = ParseInput::Skimmed);

// Length of the part of a page that is parsed: all of it, unless its elements nest so
// deep that parsing would take the parser seconds to minutes.
size_t nestingCut(std::string_view html);

// The byte ranges between each noscript start tag and its end tag. The parser runs
// with scripting off and may move such content elsewhere in the tree (out of a
// head, for one); a browser with scripts reads it as text. Either way it is not
// the page's text, and its links are not followed.
std::vector<std::pair<size_t, size_t>> noscriptRanges(std::string_view html);

// A page is alive when its trimmed body text has 5 bytes or more, or it has a title.
bool isAlive(const PageFacts& facts);

// The first 400 code points of the body text.
std::string previewOf(std::string_view text);

// The top-level suffix of the community network's host names.
inline constexpr std::string_view kNetworkSuffix = ".ovra";

// Follows one link of a live page: scope, link row, discovered host, job one level deeper.
// `href` is the a element's first href attribute, empty when it has none.
void followLink(const PageContext& page, std::string_view href);
// The same, with the link's statements queued on the page's batch: they are sent with
// the next statement that needs an answer, or when the batch runs.
class StatementBatch;
void followLink(const PageContext& page, std::string_view href, StatementBatch& batch);
