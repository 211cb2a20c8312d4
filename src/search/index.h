// What the writer (index.cpp) and the readers (query.cpp) share: the document layout
// and the state of the index.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace search {

// Term prefixes. Word terms are folded words, which never start with an ASCII capital.
inline constexpr const char* kStemPrefix = "Z";       // stem of a word
inline constexpr const char* kTitlePrefix = "S";      // a word of the title
inline constexpr const char* kPairPrefix = "P";       // two adjacent words
inline constexpr const char* kIdPrefix = "Q";         // the page's id
inline constexpr const char* kHostLabelPrefix = "H";  // a label of the page's host name
inline constexpr const char* kPathPrefix = "U";       // a word of the URL's path
inline constexpr const char* kCategoryPrefix = "XC";  // boolean filters
inline constexpr const char* kZonePrefix = "XZ";
inline constexpr const char* kHostPrefix = "XH";
inline constexpr const char* kUpPrefix = "XU";    // "XUtrue", "XUfalse"
inline constexpr const char* kPagePrefix = "XK";  // the page's key (kPageSlot), for its copies
// "XF" + the host name: held by the host's front pages (the URL's path empty or "/").
inline constexpr const char* kFrontPagePrefix = "XF";

// The title's words, one term (wholeTitleTerm()).
inline constexpr const char* kWholeTitlePrefix = "T";

// Value slots, for the facets.
inline constexpr unsigned kCategorySlot = 0;
inline constexpr unsigned kZoneSlot = 1;
inline constexpr unsigned kUpSlot = 2;
// The page's key: the stored URLs that are one page share it, and a search collapses on
// it (pageKey()).
inline constexpr unsigned kPageSlot = 3;
// The host the page's host is an alias of (hostIdentity()), set only when it is one.
inline constexpr unsigned kAliasOfSlot = 4;

// A title word counts this many times a word of the text; a word of the summary or of
// the category name twice.
inline constexpr unsigned kTitleWdf = 6;
inline constexpr unsigned kSummaryWdf = 2;

// The labels of the page's host name ("radio", "athens", "ovra") and the words of its
// URL's path, each a field of its own, which a word of a query also matches.
std::vector<std::string> hostLabels(const std::string& host);
std::vector<std::string> pathWords(const std::string& url);
// Whether the URL is its host's front page: its path empty or "/".
bool isFrontPage(const std::string& url);
// The term of a whole title: its words, folded and joined by blanks, without the
// outline numbers before them ("25.1. Routine Vacuuming" is "routine vacuuming"); ""
// when no word is left or the term would be too long. The query of the same words
// builds the same term.
std::string wholeTitleTerm(const std::vector<std::string>& words);

// The document data: what a result shows, and the start of the text for its snippet,
// compressed.
struct StoredPage {
  std::string url;
  std::optional<std::string> title, summary, category, lastCrawled;
  std::string host, zone;
  bool up = false;
  std::string excerpt;
};
std::string encodePage(const StoredPage& page);
StoredPage decodePage(const std::string& data);

// ---- One page, many URLs ---------------------------------------------------------
//
// A page is often stored under several URLs: "http://h" and "http://h/", a host and its
// CNAME alias, the URLs a redirect led away from (the crawl stores the target's content
// under the URL it asked for). They hold the same title and text on the same host, once
// each alias is taken for the host it names. The key is a digest of that host and of
// the title and text, in hexadecimal; the documents of one page share it.

// Host name -> the name its CNAME record points at, both lower case without a trailing
// dot.
using Aliases = std::unordered_map<std::string, std::string>;
// The host a host name is an alias of, following CNAME records (at most kAliasHops of
// them, so a loop ends); the name itself when it is no alias.
inline constexpr int kAliasHops = 8;
std::string hostIdentity(const std::string& host, const Aliases& aliases);
// The key of a page of `identity` (hostIdentity() of its host) with `title` and `text`.
std::string pageKey(const std::string& identity, const std::string& title, const std::string& text);

// Set by start(); read by every reader.
struct IndexState {
  std::atomic<bool> ready{false};
  std::atomic<int64_t> rebuildDone{0}, rebuildTotal{0};
  // Raised after every commit (and by start()), so readers know to reopen.
  std::atomic<uint64_t> generation{1};
};
IndexState& indexState();
std::string currentPath();

// The popularity of page `id` (1 when it has none).
double popularityOf(uint64_t id);

}  // namespace search
