// What the writer (index.cpp) and the readers (query.cpp) share: the document layout
// and the state of the index.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace search {

// Term prefixes. Word terms are folded words, which never start with an ASCII capital.
inline constexpr const char* kStemPrefix = "Z";       // stem of a word
inline constexpr const char* kTitlePrefix = "S";      // a word of the title
inline constexpr const char* kPairPrefix = "P";       // two adjacent words
inline constexpr const char* kIdPrefix = "Q";         // the page's id
inline constexpr const char* kCategoryPrefix = "XC";  // boolean filters
inline constexpr const char* kZonePrefix = "XZ";
inline constexpr const char* kHostPrefix = "XH";
inline constexpr const char* kUpPrefix = "XU";  // "XUtrue", "XUfalse"

// The title's words, one term (wholeTitleTerm()).
inline constexpr const char* kWholeTitlePrefix = "T";

// Value slots, for the facets.
inline constexpr unsigned kCategorySlot = 0;
inline constexpr unsigned kZoneSlot = 1;
inline constexpr unsigned kUpSlot = 2;

// A title word counts this many times a word of the text; a summary word twice.
inline constexpr unsigned kTitleWdf = 6;
inline constexpr unsigned kSummaryWdf = 2;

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
