// Page reading: what the crawl takes out of a fetched page. Turning its bytes into
// UTF-8 is in page/encoding.h; this header reads the UTF-8 HTML. Pure functions of
// their input: no database, no run state, no queues.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An img element that has a src attribute.
struct PageImage {
  std::string src;  // first src, as written
  std::string alt;  // first alt, white space trimmed; empty when absent
};

// What one page may cost, whatever it sends. No real page comes near them; a hostile
// one (a page of 8 MiB of "<p>x" builds a tree of 800 MiB) is cut down to them.
// The page's body is bounded before it gets here (kMaxBodyBytes of crawl/fetch.h).
// Nodes of the parsed tree, attributes counted as nodes: the page is parsed up to the
// point where it would pass this many (about 200 bytes of memory each at most: 100 MB).
inline constexpr size_t kMaxPageNodes = 500000;
// The body text kept: the first 8 MiB (words cut at a character, never inside one).
inline constexpr size_t kMaxTextBytes = size_t{8} << 20;
// Links and images kept, the first of each in document order.
inline constexpr size_t kMaxPageLinks = 100000;
inline constexpr size_t kMaxPageImages = 50000;
// A link (href) or image (src) longer than this is not kept: no server takes it.
inline constexpr size_t kMaxLinkBytes = 8 << 10;
// A page whose title is longer than this is dropped (extraction says so in the log).
inline constexpr size_t kMaxTitleBytes = 16 << 10;
// The meta description kept, in bytes (the classifier sends fewer still).
inline constexpr size_t kMaxMetaDescriptionBytes = 16 << 10;

// Everything extraction takes from one parsed page.
struct PageFacts {
  std::vector<PageImage> images;  // every img with a src, in document order
  std::string title;  // all title elements' text, joined and trimmed (cut past kMaxTitleBytes)
  std::string metaDescription;  // content of the first meta name="description"
  std::string bodyText;         // body text outside the removed elements, words joined by one blank
  std::vector<std::string>
      links;  // first href of every a outside the removed elements ("" if none)
  // The href of the first base element that has one, as written; nothing without one.
  std::optional<std::string> baseHref;
  size_t nodes = 0;      // of the parsed tree
  size_t treeBytes = 0;  // the parser's memory for the tree, at its peak
  // The UTF-8 copy the page was decoded into (readPageBody), 0 when it was parsed as
  // it came.
  size_t decodedBytes = 0;
};

// How the page is handed to the parser: skimmed (text runs as placeholders, script and
// style bodies left out; see skim.h), or whole. Both give the same facts.
enum class ParseInput { Skimmed, Whole };

// Parses UTF-8 HTML and reads its facts; nothing when the parser gives no tree. A page
// that nests elements too deeply is parsed up to the cut below.
std::optional<PageFacts> readPage(std::string_view html, ParseInput input = ParseInput::Skimmed);

// The facts of a page as fetched: its bytes, decoded as a browser decodes them (their
// encoding sniffed once from the bytes and the Content-Type value; see page/encoding.h),
// then read as readPage reads them.
std::optional<PageFacts> readPageBody(std::string_view body, std::string_view contentType,
                                      ParseInput input = ParseInput::Skimmed);

// How deep a page may nest, and how large its tree may grow, before it is cut. The parser's time
// grows with the square of the depth: 100,000 nested div elements take it half a minute, 10,000 a
// tenth of a second; real pages stay within a few hundred levels.
struct NestingLimits {
  size_t maxDepth = 10000;  // elements open at once
  // Formatting elements the parser would reopen (beyond a few per tag read). A page
  // reopens a few per paragraph at most (three alike at most); one that reopens ever
  // more distinct ones costs the parser quadratic time at any depth (1.8 s for the
  // first 1,000 paragraphs of such a page, 95 s for 10,000).
  size_t maxReopened = 100000;
  // Nodes of the tree (kMaxPageNodes): elements, their attributes, texts, comments.
  size_t maxNodes = kMaxPageNodes;
  // Attributes of one start tag. The parser compares each with those before it, so a
  // tag's cost grows with the square of their number: 500,000 attributes (2 MiB) keep
  // it four minutes. Real tags have a few dozen.
  size_t maxAttributes = 1000;
};

// The part of a page that is parsed, read in one pass over its tags.
struct PageCut {
  // All of the page, unless the parser's stack of open elements would pass a limit,
  // which is where the page is cut.
  size_t length = 0;
  size_t nodes = 0;  // of the tree up to the cut, as the limits count them
  // The byte ranges between each noscript start tag and its end tag, within the cut.
  // The parser runs with scripting off and may move such content elsewhere in the
  // tree (out of a head, for one); a browser with scripts reads it as text. Either way
  // it is not the page's text, and its links are not followed.
  std::vector<std::pair<size_t, size_t>> noscript;
};
PageCut cutPage(std::string_view html, const NestingLimits& limits = {});

// cutPage's length; `nodes`, when given, is set to its nodes.
size_t nestingCut(std::string_view html, const NestingLimits& limits = {}, size_t* nodes = nullptr);

// A page is alive when its trimmed body text has 5 bytes or more, or it has a title.
bool isAlive(const PageFacts& facts);

// The first 400 code points of the body text.
std::string previewOf(std::string_view text);
