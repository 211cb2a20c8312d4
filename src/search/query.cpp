// Queries: built from the words of the search text through Xapian's query objects (no
// text of the user is ever parsed as query syntax), run on the calling thread's own
// view of the index.
//
// A word matches its exact form or its stem: OR(word, Zstem, Sword), so a page with the
// exact form gets both weights and ranks above one with another inflection, and a page
// with the word in its title gains the title term's weight too. A phrase matches its
// exact words in order: the index holds a pair term for every two adjacent words, so a
// phrase of two words is its pair term, and a longer one is the pages holding all of
// its pairs, whose positions alone are then read.
//
// A word of Latin letters also matches the Greek words it may be Greeklish for
// (greeklish.h), at kGreeklishWeight of their weight, so a page with the word as typed
// ranks first.
//
// Ranking: BM25 picks the kRanked best matches; they are ordered by relevance, the
// BM25 weight over the best weight of the query, in [0, 1]. Popularity only breaks
// near ties: it adds at most kPopularityShare, so a popular page (a site's start page,
// linked from all of its pages) passes one that fits the query better only when the two
// are within that much of each other. A page whose whole title is the query is the
// strongest evidence there is: it adds 1, above any other. Words typed next to each
// other add the weight of their pair term where a page has them next to each other.
// Matches after them follow in BM25 order.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <queue>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include <xapian.h>

#include "search/greeklish.h"
#include "search/index.h"
#include "search/search.h"
#include "search/words.h"

namespace search {

namespace {

// A misspelt word is corrected only to a word that this many pages hold.
constexpr Xapian::doccount kSuggestMinPages = 2;
constexpr size_t kSnippetBefore = 60;  // characters of text before the first match
constexpr size_t kSnippetChars = 240;
// A prefix's completions read the clock once every this many terms.
constexpr size_t kTermsBetweenClockReads = 256;
// A word's weight as a label of the host name or a word of the path, against its
// weight as a word of the text.
constexpr double kNameWeight = 0.5;
// A name joined by signs, matched whole, weighs this much for each of its words.
constexpr double kJoinedWeight = 2;
// Host labels a misspelt word may begin, read to find the most common.
constexpr size_t kLabelCompletions = 50;
// Front pages of hosts that have a query's word as a label, tried in turn.
constexpr size_t kFrontPageCandidates = 10;
// What a Greek reading of a Latin word weighs against the word itself.
constexpr double kGreeklishWeight = 0.5;
// The most that popularity adds to a relevance in [0, 1].
constexpr double kPopularityShare = 0.05;
// A whole title equal to the query is looked for among at most this many pages.
constexpr Xapian::doccount kWholeTitlePages = 1000;

struct ReaderView {
  std::string path;
  uint64_t generation = 0;
  std::unique_ptr<Xapian::Database> db;
};

Xapian::Database& view() {
  thread_local ReaderView v;
  const uint64_t generation = indexState().generation.load();
  std::string path = currentPath();
  if (!v.db || v.path != path) {
    v.db = std::make_unique<Xapian::Database>(path);
    v.path = std::move(path);
  } else if (v.generation != generation) {
    try {
      v.db->reopen();
    } catch (const Xapian::Error&) {  // the folder was built anew under it
      v.db = std::make_unique<Xapian::Database>(path);
    }
  }
  v.generation = generation;
  return *v.db;
}

// The word, its stem, and the word in a title: a title term is rarer than the word,
// so a page whose title holds it gains a weight of its own. The word as a label of the
// page's host name or a word of its URL's path weighs less than in the title.
Xapian::Query wordQuery(const std::string& word) {
  const Xapian::Query terms[] = {Xapian::Query(word), Xapian::Query(kStemPrefix + stem(word)),
                                 Xapian::Query(kTitlePrefix + word),
                                 Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT,
                                               Xapian::Query(kHostLabelPrefix + word), kNameWeight),
                                 Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT,
                                               Xapian::Query(kPathPrefix + word), kNameWeight)};
  return Xapian::Query(Xapian::Query::OP_OR, std::begin(terms), std::end(terms));
}

// A name joined by signs ("pg_stat_activity"): the pages that hold it whole (or whose
// host has it as a label), which weigh the more, or all of its words.
Xapian::Query runQuery(const Run& run) {
  if (run.parts.size() == 1) return wordQuery(run.parts[0]);
  std::vector<Xapian::Query> parts;
  for (const auto& part : run.parts) parts.push_back(wordQuery(part));
  // The whole name weighs as much as all its words do at their most: a page that holds
  // it once comes before one that holds its words apart, however often.
  const Xapian::Query either[] = {
      Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, Xapian::Query(run.whole),
                    kJoinedWeight * static_cast<double>(run.parts.size())),
      Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, Xapian::Query(kHostLabelPrefix + run.whole),
                    kNameWeight),
      Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end())};
  return Xapian::Query(Xapian::Query::OP_OR, std::begin(either), std::end(either));
}

// Which words of a text the snippet marks.
struct Matcher {
  std::set<std::string> exact, stems, prefixes;

  bool operator()(const std::string& word) const {
    if (exact.count(word)) return true;
    for (const auto& p : prefixes)
      if (word.starts_with(p)) return true;
    for (const auto& s : stems)  // a stem begins the words it stems
      if (word.starts_with(s) && stem(word) == s) return true;
    return false;
  }
};

// The time limit of one query: Xapian stops counting matches once it passes (the
// match then looks only for the best ones), and the steps after it are skipped.
class Deadline {
 public:
  explicit Deadline(const Limits& limits) : limits_(limits), end_(now() + limits.matchTime) {}
  // Xapian's limit for one match: the time left, and at least a millisecond (0 would
  // mean none).
  void limit(Xapian::Enquire& enquire) const {
    const std::chrono::duration<double> left = end_ - now();
    enquire.set_time_limit(std::max(left.count(), 0.001));
  }
  bool passed() const { return now() >= end_; }

 private:
  std::chrono::steady_clock::time_point now() const {
    return limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
  }
  const Limits& limits_;
  std::chrono::steady_clock::time_point end_;
};

struct Built {
  std::vector<Xapian::Query> parts;
  Matcher matcher;
  std::vector<std::string> typedWords;  // folded words of the words part, for didYouMean
  std::set<std::string> readAsGreek;    // those of them with Greek readings
  std::string wholeTitle;               // the term of a title equal to the query
  std::vector<Xapian::Query> pairs;     // two words typed next to each other, as a pair
  bool cut = false;                     // the deadline cut a prefix's completions short
};

// The word as typed, or one of its Greek readings at a lower weight.
Xapian::Query wordOrGreekQuery(Xapian::Database& db, const std::string& word, Built& b) {
  const GreeklishIndex index{[&](const std::string& prefix) {
                               return db.allterms_begin(prefix) != db.allterms_end(prefix);
                             },
                             [&](const std::string& w) -> size_t {
                               return std::max(db.get_termfreq(w),
                                               db.get_termfreq(kStemPrefix + stem(w)));
                             }};
  const std::vector<std::string> readings = greekReadings(word, index);
  if (readings.empty()) return wordQuery(word);
  b.readAsGreek.insert(word);
  std::vector<Xapian::Query> greek;
  for (const std::string& r : readings) {
    greek.push_back(wordQuery(r));
    b.matcher.exact.insert(r);
    b.matcher.stems.insert(stem(r));
  }
  const Xapian::Query either[] = {
      wordQuery(word),
      Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT,
                    Xapian::Query(Xapian::Query::OP_OR, greek.begin(), greek.end()),
                    kGreeklishWeight)};
  return Xapian::Query(Xapian::Query::OP_OR, std::begin(either), std::end(either));
}

// The whole-title term of a query of words and phrases alone, in the order typed.
std::string wholeTitleOf(const Query& q) {
  if (!q.prefixes.empty()) return "";
  std::vector<std::string> all;
  for (const auto& typed : q.words)
    for (std::string& w : words(typed)) all.push_back(std::move(w));
  for (const auto& phrase : q.phrases)
    for (std::string& w : words(phrase)) all.push_back(std::move(w));
  return wholeTitleTerm(all);
}

// The completions of a prefix in the field of `field`: the `limit` most frequent terms
// that begin with it, read from the index's list of terms, which the deadline may cut
// short (then the most frequent of those read so far, and `cut` is set). A prefix left
// no share of the budget stands for itself alone as a word, and not at all as a title.
Xapian::Query completionsOf(Xapian::Database& db, const std::string& field,
                            const std::string& prefix, Xapian::termcount limit,
                            const Deadline& deadline, bool& cut) {
  const std::string begins = field + prefix;
  if (limit == 0) return field.empty() ? Xapian::Query(begins) : Xapian::Query();
  using Term = std::pair<Xapian::doccount, std::string>;
  std::priority_queue<Term, std::vector<Term>, std::greater<>> best;  // the least frequent on top
  size_t read = 0;
  for (auto it = db.allterms_begin(begins); it != db.allterms_end(begins); ++it) {
    if (++read % kTermsBetweenClockReads == 0 && deadline.passed()) {
      cut = true;
      break;
    }
    if (best.size() < limit) {
      best.emplace(it.get_termfreq(), *it);
    } else if (it.get_termfreq() > best.top().first) {
      best.pop();
      best.emplace(it.get_termfreq(), *it);
    }
  }
  std::vector<std::string> terms;
  for (; !best.empty(); best.pop()) terms.push_back(best.top().second);
  return Xapian::Query(Xapian::Query::OP_SYNONYM, terms.begin(), terms.end());
}

// A word, phrase or prefix given twice is searched once: the pages that hold it once
// hold it twice, and each copy would cost the match again.
Built build(Xapian::Database& db, const Query& q, const Limits& limits, const Deadline& deadline) {
  Built b;
  b.wholeTitle = wholeTitleOf(q);
  {
    std::vector<std::string> typedInOrder;
    for (const auto& typed : q.words)
      for (std::string& w : words(typed)) typedInOrder.push_back(std::move(w));
    for (size_t i = 0; i + 1 < typedInOrder.size(); ++i)
      b.pairs.emplace_back(kPairPrefix + typedInOrder[i] + ' ' + typedInOrder[i + 1]);
  }
  std::set<std::string> seen;  // the words, phrases and prefixes taken so far
  for (const auto& typed : q.words)
    for (Run& run : runs(typed)) {
      if (!seen.insert(run.whole).second) continue;
      b.parts.push_back(run.parts.size() == 1 ? wordOrGreekQuery(db, run.parts[0], b)
                                              : runQuery(run));
      for (std::string& w : run.parts) {
        b.matcher.stems.insert(stem(w));
        b.matcher.exact.insert(w);
        b.typedWords.push_back(std::move(w));
      }
    }
  for (const auto& phrase : q.phrases) {
    std::vector<std::string> ws = words(phrase);
    if (ws.empty()) continue;
    std::string key = "\"";
    for (const auto& w : ws) key += w + ' ';
    if (!seen.insert(key).second) continue;
    for (const auto& w : ws) b.matcher.exact.insert(w);
    if (ws.size() == 1) {
      b.parts.emplace_back(ws[0]);
      continue;
    }
    std::vector<Xapian::Query> pairs;
    for (size_t i = 0; i + 1 < ws.size(); ++i)
      pairs.emplace_back(kPairPrefix + ws[i] + ' ' + ws[i + 1]);
    if (pairs.size() == 1) {
      b.parts.push_back(pairs[0]);
      continue;
    }
    b.parts.emplace_back(Xapian::Query::OP_FILTER,
                         Xapian::Query(Xapian::Query::OP_AND, pairs.begin(), pairs.end()),
                         Xapian::Query(Xapian::Query::OP_PHRASE, ws.begin(), ws.end(), ws.size()));
  }
  // The words before a prefix's last are words; the last ones, each once, share the
  // query's budget of completions.
  std::vector<std::string> prefixes;
  for (const auto& typed : q.prefixes) {
    std::vector<std::string> ws = words(typed);
    if (ws.empty()) continue;
    for (size_t i = 0; i + 1 < ws.size(); ++i)
      if (seen.insert(ws[i]).second) {
        b.parts.push_back(wordQuery(ws[i]));
        b.matcher.exact.insert(ws[i]);
      }
    if (seen.insert(ws.back() + '*').second) prefixes.push_back(ws.back());
  }
  // The budget split evenly over the prefixes' words and then their title terms, the
  // words taking what is left over first, so each prefix stands for one word at least
  // while the budget lasts.
  const size_t slots = 2 * prefixes.size();
  auto share = [&](size_t slot) {
    return static_cast<Xapian::termcount>(limits.prefixTerms / slots +
                                          (slot < limits.prefixTerms % slots ? 1 : 0));
  };
  for (size_t i = 0; i < prefixes.size(); ++i) {
    // The words it begins, and those of them in a title, which weigh the more.
    const Xapian::Query completions[] = {
        completionsOf(db, "", prefixes[i], share(i), deadline, b.cut),
        completionsOf(db, kTitlePrefix, prefixes[i], share(prefixes.size() + i), deadline, b.cut)};
    b.parts.emplace_back(Xapian::Query::OP_OR, std::begin(completions), std::end(completions));
    b.matcher.prefixes.insert(prefixes[i]);
  }
  return b;
}

std::string withoutTrailingDot(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

enum Filter { kByCategory, kByZone, kByUp, kByHost, kFilters };

const char* upValue(bool up) {
  return up ? "true" : "false";
}
std::string upTerm(bool up) {
  return std::string(kUpPrefix) + upValue(up);
}

// The words, narrowed by the query's filters but the one `except`. Every page holds
// exactly one of the two up terms, so the up filter leaves out the pages of the other:
// most pages answer, and walking the short list of those that did not costs far less
// than checking every match against the long one.
Xapian::Query filtered(const Xapian::Query& words, const Query& q, int except) {
  std::vector<Xapian::Query> f;
  if (!q.category.empty() && except != kByCategory) f.emplace_back(kCategoryPrefix + q.category);
  if (!q.zone.empty() && except != kByZone)
    f.emplace_back(kZonePrefix + withoutTrailingDot(q.zone));
  if (!q.host.empty() && except != kByHost)
    f.emplace_back(kHostPrefix + withoutTrailingDot(foldWord(q.host)));
  Xapian::Query out = words;
  if (!f.empty())
    out = Xapian::Query(Xapian::Query::OP_FILTER, words,
                        Xapian::Query(Xapian::Query::OP_AND, f.begin(), f.end()));
  if (q.up && except != kByUp)
    out = Xapian::Query(Xapian::Query::OP_AND_NOT, out, Xapian::Query(upTerm(!*q.up)));
  return out;
}

// A facet's counts of pages: the matcher shows the spy every match before it collapses
// them, so a page stored under several URLs is counted once for each value of the slot
// its URLs hold (and in no count for an empty value). A document without the key's
// value is a page of one URL. One spy counts the facets of one match, reading each
// match's key once.
class PageCountSpy : public Xapian::MatchSpy {
 public:
  // Counts the values of `slot` too.
  void count(Xapian::valueno slot) { facets_.push_back({slot, {}, {}}); }
  void operator()(const Xapian::Document& doc, double) override {
    ++seen_;
    if (facets_.empty()) return;
    const std::string key = doc.get_value(kPageSlot);
    for (Facet& f : facets_) {
      pair_ = doc.get_value(f.slot);
      if (pair_.empty()) continue;  // as Xapian's own count: no value is no facet
      if (key.empty()) {            // a page of one URL
        ++f.counts[pair_];
        continue;
      }
      const size_t valueBytes = pair_.size();
      pair_ += '\0';
      pair_ += key;
      if (f.pages.insert(pair_).second) ++f.counts[pair_.substr(0, valueBytes)];
    }
  }
  // The matches it was shown, URLs not collapsed.
  Xapian::doccount seen() const { return seen_; }
  Counts counts(Xapian::valueno slot) const {
    for (const Facet& f : facets_)
      if (f.slot == slot) return f.counts;
    return {};
  }

 private:
  struct Facet {
    Xapian::valueno slot;
    std::unordered_set<std::string> pages;  // value, a 0 byte and the page's key
    Counts counts;
  };
  std::vector<Facet> facets_;
  Xapian::doccount seen_ = 0;
  std::string pair_;
};

// Whether the match examined every document it matched, so its count of pages is
// exact. Once it collapses, Xapian narrows the upper bound of pages only for a set of
// hits that holds them all; the lower bound is the count, though, when fewer documents
// matched than it had to examine.
bool exhaustive(const Xapian::MSet& m) {
  return m.get_matches_lower_bound() == m.get_matches_upper_bound() ||
         m.get_uncollapsed_matches_lower_bound() < static_cast<Xapian::doccount>(kExactCount);
}

// An Enquire of the query on `db`, one match per page.
Xapian::Enquire pageEnquire(Xapian::Database& db) {
  Xapian::Enquire enquire(db);
  enquire.set_collapse_key(kPageSlot);
  return enquire;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// About kSnippetChars characters of `text` from a little before its first matched word,
// the matched words marked, runs of white space as one blank.
std::string snippetOf(const std::string& rawText, const Matcher& matches) {
  std::string text;
  text.reserve(rawText.size());
  for (char c : rawText)
    if (c != kMatchStart[0] && c != kMatchEnd[0]) text += c;
  size_t first = std::string::npos;
  forEachWord(text, [&](size_t begin, size_t, std::string&& word) {
    if (!matches(word)) return true;
    first = begin;
    return false;
  });
  size_t begin = 0;
  if (first != std::string::npos) {
    begin = first;
    for (size_t n = 0; begin > 0 && n < kSnippetBefore; ++n) {
      --begin;
      while (begin > 0 && isContinuation(text[begin])) --begin;
    }
    if (begin > 0 && !isBlank(text[begin - 1])) {  // cut inside a word: start after it
      size_t blank = begin;
      while (blank < first && !isBlank(text[blank])) ++blank;
      begin = blank;
    }
  }
  size_t end = begin;
  for (size_t n = 0; end < text.size() && n < kSnippetChars; ++n) {
    ++end;
    while (end < text.size() && isContinuation(text[end])) ++end;
  }
  if (end < text.size() && !isBlank(text[end])) {  // cut inside a word: end before it
    size_t blank = end;
    while (blank > begin && !isBlank(text[blank - 1])) --blank;
    if (blank > begin) end = blank;
  }
  const std::string_view window = std::string_view(text).substr(begin, end - begin);
  std::vector<std::pair<size_t, size_t>> marked;
  forEachWord(window, [&](size_t b, size_t e, std::string&& word) {
    if (matches(word)) marked.emplace_back(b, e);
    return true;
  });
  std::string out;
  size_t next = 0;
  bool blank = false;
  for (size_t i = 0; i < window.size(); ++i) {
    if (isBlank(window[i])) {
      blank = true;
    } else {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      if (next < marked.size() && marked[next].first == i) out += kMatchStart;
      out += window[i];
    }
    if (next < marked.size() && marked[next].second == i + 1) {
      out += kMatchEnd;
      ++next;
    }
  }
  return out;
}

// The pages whose whole title is the query (at most kWholeTitlePages of them).
using Titled = std::set<Xapian::docid>;
Titled titledPages(Xapian::Database& db, const std::string& term) {
  Titled titled;
  if (term.empty()) return titled;
  for (auto it = db.postlist_begin(term);
       it != db.postlist_end(term) && titled.size() < kWholeTitlePages; ++it)
    titled.insert(*it);
  return titled;
}

// Whether a URL's fields pass the query's filters, as filtered() asks them of its terms.
bool passes(const StoredPage& page, const Query& q) {
  if (!q.category.empty() && page.category.value_or("") != q.category) return false;
  if (!q.zone.empty() && page.zone != withoutTrailingDot(q.zone)) return false;
  if (!q.host.empty() && page.host != withoutTrailingDot(foldWord(q.host))) return false;
  return !q.up || page.up == *q.up;
}

// Of two URLs of one page, the one shown: the shorter, the first in byte order when
// they are as long.
bool shownBefore(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}
// The same, a URL of the host the aliases name first.
struct Copy {
  StoredPage page;
  bool onAlias = false;
};
bool shownBefore(const Copy& a, const Copy& b) {
  return a.onAlias != b.onAlias ? !a.onAlias : shownBefore(a.page.url, b.page.url);
}

// The URL a match stands for among its page's URLs (those its key's term lists, the
// first kCopiesRead of them), and the others into `also`.
constexpr Xapian::doccount kCopiesRead = 4 * kAlsoURLs;
StoredPage shownCopy(Xapian::Database& db, const Query& q, const Xapian::MSetIterator& it,
                     std::vector<std::string>& also) {
  const Xapian::Document matched = it.get_document();
  Copy shown{decodePage(matched.get_data()), !matched.get_value(kAliasOfSlot).empty()};
  const std::string key = matched.get_value(kPageSlot);
  if (key.empty()) return std::move(shown.page);  // a page of one URL
  const std::string term = kPagePrefix + key;
  Xapian::doccount read = 0;
  for (auto p = db.postlist_begin(term); p != db.postlist_end(term) && read < kCopiesRead;
       ++p, ++read) {
    if (*p == *it) continue;
    const Xapian::Document doc = db.get_document(*p);
    Copy copy{decodePage(doc.get_data()), !doc.get_value(kAliasOfSlot).empty()};
    if (passes(copy.page, q) && shownBefore(copy, shown)) std::swap(copy, shown);
    also.push_back(std::move(copy.page.url));
  }
  std::sort(also.begin(), also.end(),
            [](const std::string& a, const std::string& b) { return shownBefore(a, b); });
  if (also.size() > static_cast<size_t>(kAlsoURLs)) also.resize(kAlsoURLs);
  return std::move(shown.page);
}

// relevance + kPopularityShare x ln p / (1 + ln p), plus 1 for a whole title equal to
// the query; relevance being the match's weight over the best, p its popularity.
double scoreOf(const Xapian::MSetIterator& it, double bestWeight, const Titled& titled) {
  const double relevance = bestWeight > 0 ? it.get_weight() / bestWeight : 0;
  const double lnPopularity = std::log(popularityOf(*it));
  return relevance + kPopularityShare * lnPopularity / (1 + lnPopularity) +
         (titled.count(*it) ? 1 : 0);
}

Hit hitOf(Xapian::Database& db, const Query& q, const Xapian::MSetIterator& it, double bestWeight,
          const Matcher& matches, const Titled& titled) {
  Hit hit;
  StoredPage page = shownCopy(db, q, it, hit.also);
  hit.url = std::move(page.url);
  hit.title = std::move(page.title);
  hit.summary = std::move(page.summary);
  hit.category = std::move(page.category);
  hit.lastCrawled = std::move(page.lastCrawled);
  hit.host = std::move(page.host);
  hit.zone = std::move(page.zone);
  hit.up = page.up;
  hit.score = scoreOf(it, bestWeight, titled);
  hit.snippet = snippetOf(page.excerpt, matches);
  return hit;
}

// Whether a page holds the word, in any field a word of a query matches.
bool known(Xapian::Database& db, const std::string& w) {
  return db.term_exists(w) || db.term_exists(kStemPrefix + stem(w)) ||
         db.term_exists(kHostLabelPrefix + w) || db.term_exists(kPathPrefix + w);
}

// The host label that `w` begins held by the most pages, "" when none: a member who
// types the start of a service's name ("stream" for the host streaming.mesh.ovra) means
// that service, far more likely than a word a letter or two away ("team").
std::string labelBegunBy(Xapian::Database& db, const std::string& w) {
  if (w.size() < 3) return "";
  const std::string begins = kHostLabelPrefix + w;
  std::string best;
  Xapian::doccount bestPages = 0;
  size_t read = 0;
  for (auto it = db.allterms_begin(begins); it != db.allterms_end(begins); ++it) {
    if (++read > kLabelCompletions) break;
    if (it.get_termfreq() > bestPages) {
      bestPages = it.get_termfreq();
      best = (*it).substr(begins.size() - w.size());
    }
  }
  return best;
}

std::optional<std::string> suggestion(Xapian::Database& db, const Query& q, const Built& b) {
  bool changed = false;
  std::vector<std::string> corrected;
  for (const std::string& w : b.typedWords) {
    if (!known(db, w) && !b.readAsGreek.count(w)) {
      std::string label = labelBegunBy(db, w);
      if (!label.empty()) {
        corrected.push_back(label);
        changed = true;
        continue;
      }
      std::string s = db.get_spelling_suggestion(w, 2);
      if (!s.empty() &&
          (db.get_termfreq(s) >= kSuggestMinPages || db.term_exists(kHostLabelPrefix + s))) {
        corrected.push_back(s);
        changed = true;
        continue;
      }
    }
    corrected.push_back(w);
  }
  if (!changed) return std::nullopt;
  std::string text;
  auto add = [&](const std::string& part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  for (const auto& w : corrected) add(w);
  for (const auto& p : q.phrases) add('"' + p + '"');
  for (const auto& p : q.prefixes) add(p + '*');
  return text;
}

// The labels of a host name after its leading "www" ones: "radio" of
// radio.athens.ovra, "athens" of www.athens.ovra.
std::vector<std::string> namingLabels(const std::string& host) {
  std::vector<std::string> labels = hostLabels(host);
  size_t www = 0;
  while (www + 1 < labels.size() && labels[www] == "www") ++www;
  labels.erase(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(www));
  return labels;
}

// The front page of the host a query names, when it matches `matching`: the query is
// one word, exactly a host name ("www.athens.ovra") or a label of host names ("radio").
// Of the hosts with that label, the one it names first comes first (radio.athens.ovra
// for "radio", www.athens.ovra before radio.athens.ovra for "athens"), then the one of
// fewer labels, then the shorter name.
std::optional<Xapian::docid> namedFrontPage(Xapian::Database& db, const Query& q,
                                            const Xapian::Query& matching) {
  if (q.words.size() != 1 || !q.phrases.empty() || !q.prefixes.empty()) return std::nullopt;
  const std::string name = withoutTrailingDot(foldWord(q.words[0]));
  if (name.empty()) return std::nullopt;
  std::vector<std::string> hosts;
  if (db.term_exists(kFrontPagePrefix + name)) {
    hosts.push_back(name);
  } else {
    const std::vector<std::string> ws = words(name);
    if (ws.size() != 1 || ws[0] != name || !db.term_exists(kHostLabelPrefix + name))
      return std::nullopt;
    using Key = std::tuple<size_t, size_t, size_t, std::string>;
    std::vector<Key> named;
    const std::string prefix = kFrontPagePrefix;
    for (auto it = db.allterms_begin(prefix); it != db.allterms_end(prefix); ++it) {
      std::string host = (*it).substr(prefix.size());
      const std::vector<std::string> labels = namingLabels(host);
      auto at = std::find(labels.begin(), labels.end(), name);
      if (at == labels.end()) continue;
      named.emplace_back(at - labels.begin(), labels.size(), host.size(), std::move(host));
    }
    std::sort(named.begin(), named.end());
    for (size_t i = 0; i < named.size() && i < kFrontPageCandidates; ++i)
      hosts.push_back(std::get<3>(named[i]));
  }
  for (const std::string& host : hosts) {
    Xapian::Enquire enquire(db);
    enquire.set_query(
        Xapian::Query(Xapian::Query::OP_FILTER, matching, Xapian::Query(kFrontPagePrefix + host)));
    enquire.set_docid_order(Xapian::Enquire::ASCENDING);
    Xapian::MSet front = enquire.get_mset(0, 1);
    if (!front.empty()) return *front.begin();
  }
  return std::nullopt;
}

Found run(Xapian::Database& db, const Query& q, const Limits& limits) {
  Found found;
  const Deadline deadline(limits);
  Built b = build(db, q, limits, deadline);
  if (b.parts.empty()) return found;
  found.searched = true;
  const Xapian::Query all(Xapian::Query::OP_AND, b.parts.begin(), b.parts.end());
  found.terms = all.get_length();
  // Words typed next to each other weigh more where the page has them next to each
  // other too: their pair terms add their weight, and select nothing.
  const Xapian::Query words =
      b.pairs.empty()
          ? all
          : Xapian::Query(Xapian::Query::OP_AND_MAYBE, all,
                          Xapian::Query(Xapian::Query::OP_OR, b.pairs.begin(), b.pairs.end()));

  Xapian::Enquire enquire = pageEnquire(db);
  deadline.limit(enquire);
  enquire.set_query(filtered(words, q, -1));
  enquire.set_docid_order(Xapian::Enquire::ASCENDING);
  PageCountSpy spy;
  // A facet whose own filter is set is counted by a query without that filter.
  const bool ownCategory = q.category.empty(), ownZone = q.zone.empty(), ownUp = !q.up;
  if (ownCategory) spy.count(kCategorySlot);
  if (ownZone) spy.count(kZoneSlot);
  if (ownUp) spy.count(kUpSlot);
  if (ownCategory || ownZone || ownUp) enquire.add_matchspy(&spy);

  const int end = q.offset + q.size;
  const std::optional<Xapian::docid> front =
      q.offset < kRanked ? namedFrontPage(db, q, filtered(words, q, -1)) : std::nullopt;
  Xapian::MSet frontSet;  // the front page, when it is read apart
  // The front page's other URLs are collapsed into one match with it: any of them is it.
  const std::string frontKey = front ? db.get_document(*front).get_value(kPageSlot) : "";
  auto isFront = [&](const Xapian::MSetIterator& it) {
    return front && (*it == *front || (!frontKey.empty() && it.get_collapse_key() == frontKey));
  };
  Xapian::MSet first = enquire.get_mset(q.offset < kRanked ? 0 : q.offset,
                                        q.offset < kRanked ? kRanked : q.size, kExactCount);
  found.partial = b.cut || deadline.passed();
  found.total = first.get_matches_estimated();
  found.totalExact = !found.partial && exhaustive(first);
  const double best = first.get_max_attained();
  const Titled titled = titledPages(db, b.wholeTitle);
  if (q.offset < kRanked) {
    // Only the page of results asked for is read from the index and given a snippet.
    std::vector<std::pair<double, Xapian::MSetIterator>> ranked;
    for (auto it = first.begin(); it != first.end(); ++it)
      ranked.emplace_back(scoreOf(it, best, titled), it);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& z) { return a.first > z.first; });
    // The front page of the host the query names comes first. One outside the best
    // kRanked is read apart, and not again among the matches after them.
    if (front) {
      auto at = std::find_if(ranked.begin(), ranked.end(),
                             [&](const auto& r) { return isFront(r.second); });
      if (at != ranked.end()) {
        std::rotate(ranked.begin(), at, at + 1);
      } else {
        Xapian::Enquire one(db);
        one.set_query(Xapian::Query(Xapian::Query::OP_FILTER, filtered(words, q, -1),
                                    Xapian::Query(kIdPrefix + std::to_string(*front))));
        frontSet = one.get_mset(0, 1);
        if (!frontSet.empty())
          ranked.emplace(ranked.begin(), scoreOf(frontSet.begin(), best, titled), frontSet.begin());
        if (ranked.size() > static_cast<size_t>(kRanked)) ranked.pop_back();
      }
    }
    for (int i = q.offset; i < std::min<int>(end, ranked.size()); ++i)
      found.hits.push_back(hitOf(db, q, ranked[i].second, best, b.matcher, titled));
    if (end > kRanked && !found.partial) {
      enquire.clear_matchspies();
      Xapian::MSet rest = enquire.get_mset(kRanked, end - kRanked);
      for (auto it = rest.begin(); it != rest.end(); ++it)
        if (!isFront(it)) found.hits.push_back(hitOf(db, q, it, best, b.matcher, titled));
    }
  } else {
    for (auto it = first.begin(); it != first.end(); ++it)
      found.hits.push_back(hitOf(db, q, it, best, b.matcher, titled));
  }
  found.facetsExact = !found.partial;
  // A facet counted by a match of its own is left out once the time is up.
  auto past = [&] { return found.partial = found.partial || deadline.passed(); };
  auto facet = [&](Xapian::valueno slot, bool own, int filter, Counts& out) {
    if (!own) {
      if (past()) {
        found.facetsExact = false;
        return;
      }
      PageCountSpy apart;
      apart.count(slot);
      Xapian::Enquire other = pageEnquire(db);
      deadline.limit(other);
      other.set_query(filtered(words, q, filter));
      other.add_matchspy(&apart);
      Xapian::MSet counted = other.get_mset(0, 0, kExactCount);
      if (!exhaustive(counted) || apart.seen() != counted.get_uncollapsed_matches_lower_bound())
        found.facetsExact = false;
      out = apart.counts(slot);
      return;
    }
    if (!exhaustive(first) || spy.seen() != first.get_uncollapsed_matches_lower_bound())
      found.facetsExact = false;
    out = spy.counts(slot);
  };
  facet(kCategorySlot, ownCategory, kByCategory, found.categories);
  facet(kZoneSlot, ownZone, kByZone, found.zones);
  if (ownUp) {
    facet(kUpSlot, true, kByUp, found.ups);
  } else if (past()) {
    found.facetsExact = false;
    if (found.total > 0) found.ups[upValue(*q.up)] = found.total;
  } else {
    // The matches with the other up term are counted apart, on its short list (see
    // filtered()); the query's own side is the total of the matches.
    Xapian::Enquire other = pageEnquire(db);
    deadline.limit(other);
    other.set_query(Xapian::Query(Xapian::Query::OP_FILTER, filtered(words, q, kByUp),
                                  Xapian::Query(upTerm(!*q.up))));
    Xapian::MSet counted = other.get_mset(0, 0, kExactCount);
    if (!found.totalExact || !exhaustive(counted)) found.facetsExact = false;
    if (found.total > 0) found.ups[upValue(*q.up)] = found.total;
    if (counted.get_matches_estimated() > 0)
      found.ups[upValue(!*q.up)] = counted.get_matches_estimated();
  }
  if (!past()) found.didYouMean = suggestion(db, q, b);
  return found;
}

}  // namespace

Found find(const Query& query, const Limits& limits) {
  try {
    Xapian::Database& db = view();
    try {
      return run(db, query, limits);
    } catch (const Xapian::DatabaseModifiedError&) {
      // The writer committed twice while this ran: read the latest revision once more.
      db.reopen();
      return run(db, query, limits);
    }
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

}  // namespace search
