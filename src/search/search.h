// The search index: a Xapian database derived from the stored pages, one document per
// page (its docid is the page's row id), kept up to date by one writer thread and read
// by any number of reader threads. PostgreSQL stays the store of record; the index can
// always be rebuilt from it.
//
// Writers of pages (the crawl, the classification worker) only hand the page's URL over
// with pageChanged(), which never waits on the index. The writer reads the changed pages
// back in batches and indexes them at a low priority. The scan cycle calls
// waitUntilIndexed() before it ends, so every page stored in a cycle is searchable when
// the cycle is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Pool;

namespace search {

// ---- Words ----------------------------------------------------------------------

// A word as the index holds it: lower case, accents taken off (Greek tonos and
// dialytika, Latin accents), final sigma as σ, ё as е and й as и. `word` is UTF-8.
std::string foldWord(std::string_view word);
// The words of a text, folded: runs of letters and digits; everything else (blanks,
// signs, punctuation) separates words, so "peers.Peer" is two words (and one name, below).
std::vector<std::string> words(std::string_view text);
// Calls `each` with every name of `text` made of words joined by signs, folded, signs
// kept ("pg_stat_activity", "peers.peer"), when it is at most 64 bytes long. Its
// words are words of words() as well. Names are joined by `_`, `-` and `.`.
void forEachJoined(std::string_view text, const std::function<void(std::string&& name)>& each);

// The words of a query text in runs: a name joined by signs is one run of its words,
// any other word a run of one. `whole` is the folded name (the word itself for a run of
// one); `parts` its words.
struct Run {
  std::string whole;
  std::vector<std::string> parts;
};
std::vector<Run> runs(std::string_view text);

// The stem of a folded word: Greek words through the Greek stemmer, the rest through
// the English one.
std::string stem(const std::string& folded);

// ---- The index ------------------------------------------------------------------

// Where the index lives: search-index/ under $STATE_DIRECTORY when systemd sets it,
// else in the working directory.
std::string defaultIndexPath();

// Opens the index at `path` and starts the writer thread, which reads pages through
// `db`. A missing index, one of an older format or one that cannot be opened is
// rebuilt from the database in the background; until then searches answer that the
// index is being built. An index that opens is first caught up with every page changed
// since its last commit (searches are answered meanwhile). Called once at start-up.
void start(const std::string& path, Pool& db);
// Stops the writer and closes the index: the pages it holds are committed; those still
// handed over and not read are indexed by the next start's catch-up. For tests and an
// orderly exit; start() may be called again afterwards.
void stop();

// The page stored under `url` changed (stored, marked down, classified). Never waits
// on the index.
void pageChanged(std::string url);
// Waits until the index is ready (built, caught up) and every page handed over before
// the call is indexed and committed, at most `limit`, and no longer than the database
// fails the writer's reads or the index cannot be written. True when it is (or no
// writer runs).
bool waitUntilIndexed(std::chrono::milliseconds limit);
// Reads every page's popularity (its score) into the table queries rank by. Called
// after each cycle's score update, and by the writer at start.
void loadPopularity(Pool& db);

// Tests: the bytes of pages a statement of the rebuild and the catch-up reads at most
// (32 MiB).
void setRebuildBatchBytesForTesting(int64_t bytes);

struct Progress {
  bool ready = false;  // searches can be answered
  int64_t done = 0;    // pages indexed by the rebuild under way
  int64_t total = 0;   // pages it has to index
};
Progress progress();

// ---- Queries --------------------------------------------------------------------

struct Query {
  std::vector<std::string> words;     // each word, as typed
  std::vector<std::string> phrases;   // each phrase, as typed
  std::vector<std::string> prefixes;  // each prefix, without its '*'
  std::string category, host, zone;   // "" for any
  std::optional<bool> up;             // pages whose last fetch answered (or not); nullopt: both
  int offset = 0;
  int size = 20;
};

struct Hit {
  std::string url;
  std::optional<std::string> title, summary, category, lastCrawled;
  std::string host, zone;
  bool up = false;
  // Relevance, a little for popularity, and 1 more when the whole title is the query.
  double score = 0;
  std::string snippet;  // matched words between kMatchStart and kMatchEnd
  // The other URLs the same page is stored under (kAlsoURLs at most), shortest first.
  // A page's URLs are one hit: of those that pass the query's filters it shows one on
  // the host its aliases name, the shortest (the first in byte order of equal length),
  // with that URL's fields.
  std::vector<std::string> also;
};

using Counts = std::map<std::string, int64_t>;

// The total, the facets and the hits count pages: the URLs one page is stored under
// (see pageKey() in the index) are one match. A facet counts a page once under each
// value its URLs hold.
struct Found {
  bool searched = false;  // the query held a word to search for
  int64_t total = 0;
  bool totalExact = false;
  std::vector<Hit> hits;
  // Matches per category, zone and up ("true"/"false"), each counted without the
  // query's own filter on that field.
  Counts categories, zones, ups;
  bool facetsExact = false;
  std::optional<std::string> didYouMean;
  // The match reached its time limit: the hits are the best of the matches examined,
  // the total and the facets are estimates (totalExact and facetsExact false), and the
  // steps after the limit (the facets counted apart, the hits past the 100 best, the
  // correction) were left out.
  bool partial = false;
  // The terms the words were matched by, each copy counted and each prefix's
  // completions with it: what the query cost the match.
  size_t terms = 0;
};

// What one query may cost.
struct Limits {
  // Completions of all the query's prefixes together, shared evenly, half for the
  // words they begin and half for the title terms: a query of one prefix gets the 100
  // most frequent words it begins and 100 title terms, one of two prefixes 50 and 50.
  unsigned prefixTerms = 200;
  // Matching stops counting past this, and the steps left are skipped.
  std::chrono::milliseconds matchTime{100};
  // The time the limit is read against (the steady clock when empty), for tests.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Runs a query on the calling thread's own view of the index (opened on first use,
// reopened after the writer's commits). Never waits on the writer or the database.
// Throws std::runtime_error when the index cannot be read.
Found find(const Query& query, const Limits& limits = {});

// Matches are counted exactly up to this many; past it the total is an estimate.
inline constexpr int kExactCount = 1000;
// BM25 picks this many best matches, which popularity then orders.
inline constexpr int kRanked = 100;
// A hit lists at most this many other URLs of its page.
inline constexpr int kAlsoURLs = 10;
inline constexpr const char* kMatchStart = "\x02";
inline constexpr const char* kMatchEnd = "\x03";

}  // namespace search
