// The writer: one thread that owns the only Xapian::WritableDatabase of the daemon.
//
// Hand-off: pageChanged() puts a URL into a set under a mutex and counts it (`handed`).
// The writer takes URLs in batches, reads their rows back, replaces their documents,
// and commits when it has caught up (at most once a second, or at once when somebody
// waits in waitUntilIndexed()), and otherwise whenever what it holds uncommitted is full
// (see Pending). A commit covers every URL handed over up to the last moment the set
// was empty (`drainedAt`), which is what waitUntilIndexed() waits for.
//
// Catch-up: every commit also writes into the index's metadata a time on the database's
// clock before which every changed page is in it (the time read before the last batch
// that emptied the set). Page rows carry the time they last changed (web_health.
// changed_at, kept by a trigger). At start, and again once a failed commit succeeds,
// the writer indexes every page changed since that time (less a minute for the moment
// between a row's change and its hand-over), so pages stored while the daemon was
// killed or its disk full are not lost to search. Only a missing or unreadable index is
// rebuilt.
//
// A page whose document cannot be made is logged and skipped: one bad page never stops
// the others. A failure of the index itself (a full disk) drops what is uncommitted;
// the writer tries again every 10 s, with a catch-up.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <prometheus/gauge.h>
#include <xapian.h>
#include <zlib.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "core/metrics.h"
#include "core/scheduling.h"
#include "core/url.h"
#include "search/index.h"
#include "search/search.h"
#include "search/statements.h"
#include "search/words.h"
#include "store/store.h"

namespace search {

namespace {

// Written into the index's metadata when a build completes; an index without it, or
// with another value, is rebuilt. Raise it whenever the document layout changes.
constexpr const char* kFormatKey = "zevodavu-format";
constexpr const char* kFormat = "5";
// The time (seconds since 1970, the database's clock) before which every changed page
// is in the index, written with every commit.
constexpr const char* kCoveredKey = "zevodavu-covered-until";
// How long before that time the catch-up starts: a row's change and its hand-over to the
// writer are a moment apart, and the database's clock may step back a little.
constexpr double kCatchUpMarginSeconds = 60;
constexpr auto kRetryAfterFailure = std::chrono::seconds(10);

constexpr size_t kBatch = 500;                    // URLs read back per statement
constexpr int kRebuildBatch = 1000;               // pages per statement of a rebuild
constexpr int64_t kRebuildBatchBytes = 32 << 20;  // and their bytes at most (one row more)
constexpr int kCommitDocs = 5000;                 // documents at most between commits
constexpr size_t kCommitTextBytes = 16 << 20;     // their text at most, in bytes
constexpr auto kCommitEvery = std::chrono::seconds(1);
constexpr int kIndexedTextBytes = 512 * 1024;  // of a page's text, the part indexed
constexpr size_t kExcerptBytes = 16 * 1024;    // of it, the part kept for snippets
constexpr size_t kShownTitleBytes = 2000;
constexpr size_t kShownSummaryBytes = 8000;
constexpr size_t kMaxTermBytes = 240;
constexpr int kWriterNiceSteps = 10;
// Distinct words of a new page that feed the spelling data: its title's and the first
// ones of its text.
constexpr size_t kSpellingWords = 200;
// Longer words are never offered as corrections (and a key of the spelling data must
// stay short).
constexpr size_t kSpellingWordBytes = 64;

struct Handoff {
  std::unordered_set<std::string> urls;
  uint64_t handed = 0;     // URLs handed over since start
  uint64_t committed = 0;  // every URL handed over up to this count is committed
  int waiters = 0;
  bool unreadable = false;  // the writer's last read of the database (or write) failed
  bool catchingUp = true;   // pages changed before start may not be indexed yet
  bool unwritable = false;  // the index's last commit failed (a full disk)
  bool running = false;
  bool stopping = false;
};

std::mutex handoffMutex;  // guards handoff
Handoff handoff;
std::condition_variable wakeWriter, committedChanged;
std::thread writerThread;

std::mutex pathMutex;
std::string indexPath;  // guarded by pathMutex

std::mutex popularityMutex;
// (id, score) of every page whose score is above 1, by id: ids are sparse (every upsert
// of a stored page uses up one), so this holds only what it must.
using PopularityTable = std::vector<std::pair<uint32_t, float>>;
std::shared_ptr<const PopularityTable> popularity;  // guarded by popularityMutex

IndexState state;
std::atomic<int64_t> rebuildBatchBytes{kRebuildBatchBytes};

struct Gauges {
  prometheus::Gauge& ready;
  prometheus::Gauge& done;
  prometheus::Gauge& total;
};
Gauges& gauges() {
  static Gauges g = [] {
    auto& family = prometheus::BuildGauge()
                       .Name("zevodavu_search_index")
                       .Help(
                           "The search index: ready (1 when searches are answered), and the "
                           "pages indexed so far and in all by the rebuild under way")
                       .Register(metrics::registry());
    return Gauges{family.Add({{"figure", "ready"}}), family.Add({{"figure", "rebuild_done"}}),
                  family.Add({{"figure", "rebuild_total"}})};
  }();
  return g;
}

void setProgress(bool ready, int64_t done, int64_t total) {
  state.rebuildDone.store(done);
  state.rebuildTotal.store(total);
  state.ready.store(ready);
  gauges().ready.Set(ready ? 1 : 0);
  gauges().done.Set(static_cast<double>(done));
  gauges().total.Set(static_cast<double>(total));
}

// At most `bytes` bytes of UTF-8 text, cut before a character.
std::string cutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}
std::optional<std::string> cutUtf8(const std::optional<std::string>& text, size_t bytes) {
  if (!text) return std::nullopt;
  return cutUtf8(*text, bytes);
}

void putField(std::string& out, const std::optional<std::string>& field) {
  if (!field) {
    out += 'n';
    return;
  }
  out += 's';
  out += std::to_string(field->size());
  out += ':';
  out += *field;
}

std::optional<std::string> takeField(const std::string& data, size_t& at) {
  if (at >= data.size() || data[at] != 's') {
    ++at;
    return std::nullopt;
  }
  size_t colon = data.find(':', at);
  if (colon == std::string::npos) {
    at = data.size();
    return std::nullopt;
  }
  size_t length = std::stoul(data.substr(at + 1, colon - at - 1));
  std::string field = data.substr(colon + 1, length);
  at = colon + 1 + length;
  return field;
}

// The terms of one field: each word at its position (for phrases), its stem, and the
// pair term of the word before it and it. A phrase is then a lookup of its pairs: the
// positions of the words, which for common words fill most pages, are read only for
// the few pages that hold every pair of a longer phrase.
//
// A name of words joined by signs ("pg_stat_activity") is a term of its own too, whole
// and without a position, beside its words.
void indexField(Xapian::Document& doc, const std::string& text, unsigned wdf,
                Xapian::termpos& position, bool title = false) {
  std::string previous;
  std::string joined;  // the name the words so far are joined in
  size_t joinedWords = 0, previousEnd = 0;
  auto endJoined = [&] {
    if (joinedWords >= 2 && joined.size() <= kMaxWordBytes) doc.add_term(joined, wdf);
    joined.clear();
    joinedWords = 0;
  };
  forEachWord(text, [&](size_t begin, size_t end, std::string&& word) {
    if (joinedWords > 0 && joinedByASign(text, previousEnd, begin)) {
      joined += text[previousEnd];
    } else {
      endJoined();
    }
    joined += word;
    ++joinedWords;
    previousEnd = end;
    ++position;
    doc.add_posting(word, position, wdf);
    doc.add_term(kStemPrefix + stem(word), wdf);
    if (title) doc.add_term(kTitlePrefix + word);
    if (!previous.empty()) doc.add_term(kPairPrefix + previous + ' ' + word, wdf);
    previous = std::move(word);
    return true;
  });
  endJoined();
  position += 100;  // a phrase never spans two fields
}

// A page whose whole title is a query is found by one term of its own.
void addWholeTitle(Xapian::Document& doc, const std::optional<std::string>& title) {
  if (!title) return;
  std::string term = wholeTitleTerm(words(*title));
  if (!term.empty()) doc.add_term(term, 0);
}

// A row of kPagesByURL or kPagesAfter.
struct PageRow {
  Xapian::docid id = 0;
  StoredPage page;
  std::string text;
  // pageKey(), and the host this one is an alias of, set by the writer before the
  // document is made
  std::string key, identity;
};

// The row's id, 0 when it has none.
int64_t idOf(const Row& row) {
  if (row.empty() || !row[0]) return 0;
  try {
    return std::stoll(*row[0]);
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<PageRow> pageOf(const Row& row) {
  if (row.size() < 10 || !row[0] || !row[1]) return std::nullopt;
  PageRow p;
  long long id = idOf(row);
  if (id <= 0 || id > static_cast<long long>(UINT32_MAX)) return std::nullopt;
  p.id = static_cast<Xapian::docid>(id);
  p.page.url = *row[1];
  p.page.title = row[2];
  p.page.summary = row[3];
  p.text = row[4].value_or("");
  p.page.category = row[5];
  p.page.up = row[6] == std::optional<std::string>("true");
  p.page.lastCrawled = row[7];
  p.page.host = row[8].value_or("");
  p.page.zone = row[9].value_or("");
  return p;
}

// The page's key as a term, which finds its other URLs; the host an alias names. The
// key's value, which the search collapses on, is set by withCopies().
void addPageKey(Xapian::Document& doc, const PageRow& row) {
  if (row.key.empty()) return;
  doc.add_boolean_term(kPagePrefix + row.key);
  if (row.identity != row.page.host) doc.add_value(kAliasOfSlot, row.identity);
}

// Only the documents of a page stored under more than one URL hold its key as a value:
// most pages have one URL, and a search then neither collapses nor counts them apart.
// When a page gets a second URL, its first gets the value too (the writer sees its own
// uncommitted documents). Once the documents of a page all hold it, one is enough to
// look at. A page left with one URL keeps the value, which costs a search little.
void withCopies(Xapian::WritableDatabase& db, Xapian::Document& doc, const PageRow& row) {
  if (row.key.empty()) return;
  const std::string term = kPagePrefix + row.key;
  std::vector<Xapian::docid> others;  // read first: a replaced document changes the list
  for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p)
    if (*p != row.id) others.push_back(*p);
  for (Xapian::docid id : others) {
    Xapian::Document other = db.get_document(id);
    if (!other.get_value(kPageSlot).empty()) break;
    other.add_value(kPageSlot, row.key);
    db.replace_document(id, other);
  }
  if (!others.empty()) doc.add_value(kPageSlot, row.key);
}

void addBoolean(Xapian::Document& doc, const char* prefix, const std::string& value) {
  std::string term = prefix + value;
  if (term.size() <= kMaxTermBytes) doc.add_boolean_term(term);
}

// The file names that say nothing of a page: "index.html", "page.php".
bool isPageExtension(const std::string& word) {
  static const std::unordered_set<std::string> extensions = {"html", "htm",  "xhtml", "php",
                                                             "asp",  "aspx", "jsp",   "cgi"};
  return extensions.count(word) > 0;
}

// The host name's labels and the path's words, each once, in fields of their own.
void indexName(Xapian::Document& doc, const PageRow& row) {
  std::unordered_set<std::string> seen;
  for (const std::string& label : hostLabels(row.page.host))
    if (seen.insert(label).second) doc.add_term(kHostLabelPrefix + label);
  seen.clear();
  for (const std::string& word : pathWords(row.page.url))
    if (seen.insert(word).second) doc.add_term(kPathPrefix + word);
  if (isFrontPage(row.page.url)) addBoolean(doc, kFrontPagePrefix, row.page.host);
}

Xapian::Document documentOf(const PageRow& row) {
  Xapian::Document doc;
  Xapian::termpos position = 0;
  indexField(doc, row.page.title.value_or(""), kTitleWdf, position, true);
  indexField(doc, row.page.summary.value_or(""), kSummaryWdf, position);
  indexField(doc, row.text, 1, position);
  addWholeTitle(doc, row.page.title);
  const std::string category = row.page.category.value_or("");
  indexField(doc, category, kSummaryWdf, position);
  indexName(doc, row);
  doc.add_boolean_term(kIdPrefix + std::to_string(row.id));
  addBoolean(doc, kCategoryPrefix, category);
  addBoolean(doc, kZonePrefix, row.page.zone);
  addBoolean(doc, kHostPrefix, row.page.host);
  addBoolean(doc, kUpPrefix, row.page.up ? "true" : "false");
  doc.add_value(kCategorySlot, category);
  doc.add_value(kZoneSlot, row.page.zone);
  doc.add_value(kUpSlot, row.page.up ? "true" : "false");
  addPageKey(doc, row);

  StoredPage shown = row.page;
  shown.title = cutUtf8(row.page.title, kShownTitleBytes);
  shown.summary = cutUtf8(row.page.summary, kShownSummaryBytes);
  shown.excerpt = cutUtf8(row.text, kExcerptBytes);
  doc.set_data(encodePage(shown));
  return doc;
}

// The CNAME records, read again for each batch of pages: a cycle's harvest can store a
// host's CNAME a moment after a link led the crawl to the host's pages, and the next
// batch then writes those pages again (a few rows, on the index of CNAME records).
constexpr auto kAliasesFor = std::chrono::seconds(0);
class AliasTable {
 public:
  // Reads the records if due; a failed read keeps the last table (a page keyed without
  // its alias is keyed again the next time it is stored).
  void refresh(Pool& pool) {
    if (read_ && Clock::now() - readAt_ < kAliasesFor) return;
    Result<std::vector<Row>> rows = pool.query(sql::kAliases);
    if (!rows) return;
    Aliases read;
    for (const Row& row : *rows)
      if (row.size() >= 2 && row[0] && row[1] && *row[0] != *row[1]) read.emplace(*row[0], *row[1]);
    // A host that became an alias, stopped being one or names another host now: the
    // pages already written under it hold a key of the host it was.
    for (const auto& [host, target] : read)
      if (auto was = aliases_.find(host); was == aliases_.end() || was->second != target)
        changed_.insert(host);
    for (const auto& [host, target] : aliases_)
      if (!read.count(host)) changed_.insert(host);
    aliases_ = std::move(read);
    read_ = true;
    readAt_ = Clock::now();
  }
  // The hosts whose alias changed since the last call.
  std::vector<std::string> takeChanged() {
    std::vector<std::string> hosts(changed_.begin(), changed_.end());
    changed_.clear();
    return hosts;
  }
  void keyOf(PageRow& row) const {
    row.identity = hostIdentity(row.page.host, aliases_);
    row.key = pageKey(row.identity, row.page.title.value_or(""), row.text);
  }

 private:
  Aliases aliases_;
  std::set<std::string> changed_;
  bool read_ = false;
  Clock::time_point readAt_;
};

// What is written but not committed. Xapian keeps it in memory, some 25 bytes for every
// byte of text (most of it the pair terms), so a commit comes after kCommitDocs pages or
// kCommitTextBytes of their text, whichever is first: pages of 20 KB would otherwise
// hold the writer near 3 GB.
struct Pending {
  int docs = 0;
  size_t textBytes = 0;

  void add(const PageRow& row) {
    ++docs;
    textBytes +=
        row.text.size() + row.page.title.value_or("").size() + row.page.summary.value_or("").size();
  }
  bool full() const { return docs >= kCommitDocs || textBytes >= kCommitTextBytes; }
};

// Words for the spelling data, counted over the pages written since the last commit:
// the index takes each word once per commit with its count, not once per page.
using SpellingWords = std::unordered_map<std::string, Xapian::termcount>;

void addSpelling(SpellingWords& spelling, const PageRow& row) {
  std::unordered_set<std::string> seen;
  auto add = [&](size_t, size_t, std::string&& word) {
    if (seen.size() >= kSpellingWords) return false;
    if (word.size() < 3 || word.size() > kSpellingWordBytes) return true;
    if (word.find_first_not_of("0123456789") == std::string::npos) return true;
    if (seen.insert(word).second) ++spelling[word];
    return true;
  };
  // The host's labels, so that a query of one ("node1") is not corrected away from it.
  for (std::string& label : hostLabels(row.page.host)) add(0, 0, std::move(label));
  forEachWord(row.page.title.value_or(""), add);
  forEachWord(std::string_view(row.text).substr(0, 4096), add);
}

// "[❌ SEARCH] Page not indexed: URL: error", the first of a minute with the count of
// those held back since the last.
void pageNotIndexed(LogThrottle& throttle, const std::string& url, const std::string& error) {
  LogThrottle::Decision d = throttle.note(Clock::now());
  if (!d.log) return;
  if (d.suppressed == 0)
    logMsg("[❌ SEARCH] Page not indexed: %s: %s", cutUtf8(url, 200).c_str(), error.c_str());
  else
    logMsg("[❌ SEARCH] Page not indexed: %s: %s (%lld more pages not indexed in the last minute)",
           cutUtf8(url, 200).c_str(), error.c_str(), static_cast<long long>(d.suppressed));
}

// Writes one page's document; false (logged) when it could not be made. A failure of
// the index itself (Xapian::DatabaseError: a full disk, a damaged file) is thrown on.
bool writePage(Xapian::WritableDatabase& db, SpellingWords& spelling, LogThrottle& failures,
               const PageRow& row, bool checkNew) {
  try {
    bool isNew = !checkNew || !db.term_exists(kIdPrefix + std::to_string(row.id));
    Xapian::Document doc = documentOf(row);
    withCopies(db, doc, row);
    db.replace_document(row.id, doc);
    if (isNew) addSpelling(spelling, row);
    return true;
  } catch (const Xapian::DatabaseError&) {
    throw;
  } catch (const Xapian::Error& e) {
    pageNotIndexed(failures, row.page.url, e.get_description());
  } catch (const std::exception& e) {
    pageNotIndexed(failures, row.page.url, e.what());
  }
  return false;
}

// Seconds since 1970 as the statements take them.
std::string secondsText(double seconds) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

class Writer {
 public:
  Writer(std::string path, Pool& db) : path_(std::move(path)), pool_(db) {}

  void run() {
    pthread_setname_np(pthread_self(), "search/writer");
    (void)lowerPriority(kWriterNiceSteps);
    bool rebuilt = false;
    if (!openOrRebuild(rebuilt)) return;
    // Asked once the index exists: its folder is made whether or not the database
    // answers yet.
    std::optional<bool> changeTimes = haveChangeTimes();
    if (!changeTimes) return commitHeld();
    changeTimes_ = *changeTimes;
    if (!changeTimes_)
      logMsg(
          "[⚠️ SEARCH] The database has no page change times (its schema upgrade has not "
          "run): the search index takes pages as they change and cannot catch up after a "
          "stop. Run zevodavu-schema upgrade.");
    loadPopularity(pool_);
    if (!rebuilt || !changeTimes_) {
      try {
        if (!catchUp()) return commitHeld();
      } catch (const Xapian::Error& e) {
        if (!recover(e)) return;
      }
    }
    loop();
  }

 private:
  enum class Outcome { Done, Unreadable, Stopped };

  bool openOrRebuild(bool& rebuilt) {
    std::string reason;
    try {
      db_ = Xapian::WritableDatabase(path_, Xapian::DB_CREATE_OR_OPEN);
      std::string format = db_.get_metadata(kFormatKey);
      if (format == kFormat) {
        becomeReady();
        return true;
      }
      reason = format.empty() ? "no complete index" : "an index of format " + format;
    } catch (const Xapian::DatabaseLockError& e) {
      logMsg("[❌ SEARCH] The search index %s is in use by another process: %s", path_.c_str(),
             e.get_description().c_str());
      return false;
    } catch (const Xapian::Error& e) {
      reason = "it cannot be opened: " + e.get_description();
    }
    rebuilt = true;
    for (;;) {
      try {
        try {
          db_.close();
        } catch (const Xapian::Error&) {
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        db_ = Xapian::WritableDatabase(path_, Xapian::DB_CREATE_OR_OVERWRITE);
      } catch (const Xapian::Error& e) {
        logMsg("[❌ SEARCH] The search index %s cannot be created: %s", path_.c_str(),
               e.get_description().c_str());
        return false;
      }
      try {
        return rebuild(reason);
      } catch (const Xapian::Error& e) {
        // A full disk: what was written is dropped, and the build starts again.
        logThrottled(writeFailures_, "SEARCH", "Building the search index", e.get_description());
        spelling_.clear();
        if (pause(kRetryAfterFailure)) return false;
      }
    }
  }

  // Whether the database dates its pages' changes (retried while it does not answer);
  // nullopt when stopping.
  std::optional<bool> haveChangeTimes() {
    for (;;) {
      Result<std::vector<Row>> rows = pool_.query(sql::kHaveChangeTimes);
      if (rows && !rows->empty() && !rows->front().empty()) {
        canRead();
        return rows->front()[0] == "true";
      }
      cannotRead("Reading the database's schema", rows ? "no rows" : rows.error());
      if (pause(std::chrono::seconds(5))) return std::nullopt;
    }
  }

  // The database's clock, read now (retried while the database does not answer);
  // nullopt when stopping.
  std::optional<std::string> databaseTime() {
    for (;;) {
      Result<std::vector<Row>> rows = pool_.query(sql::kDatabaseTime);
      if (rows && !rows->empty() && !rows->front().empty() && rows->front()[0]) {
        canRead();
        return *rows->front()[0];
      }
      cannotRead("Reading the database's time", rows ? "no time" : rows.error());
      if (pause(std::chrono::seconds(5))) return std::nullopt;
    }
  }

  // The number in the first column of the row `read` gives (retried while the database
  // does not answer); nullopt when stopping.
  template <typename Read>
  std::optional<int64_t> count(Read read) {
    for (;;) {
      Result<std::vector<Row>> rows = read();
      if (rows && !rows->empty() && !rows->front().empty()) {
        canRead();
        return std::stoll(rows->front()[0].value_or("0"));
      }
      cannotRead("Counting the pages to index", rows ? "no rows" : rows.error());
      if (pause(std::chrono::seconds(5))) return std::nullopt;
    }
  }

  // Writes the pages of a paged statement (the rebuild's, the catch-up's): batches in id
  // order, each bounded by rows and bytes, committing whenever Pending is full. `more`
  // gives a batch's statement after an id. A row the index cannot take still moves the
  // batch on. Stopped when stop() is called (what is held is left to the caller).
  template <typename Batch>
  Outcome writePages(int64_t& done, int64_t total, bool checkNew, bool building, Batch more) {
    int64_t after = 0;
    Pending pending;
    for (;;) {
      Result<std::vector<Row>> rows = more(after);
      if (!rows) {
        cannotRead("Reading pages to index", rows.error());
        if (pause(std::chrono::seconds(5))) return Outcome::Stopped;
        continue;
      }
      canRead();
      if (rows->empty()) break;
      aliases_.refresh(pool_);
      for (const Row& r : *rows) {
        after = std::max(after, idOf(r));
        std::optional<PageRow> row = pageOf(r);
        if (!row) continue;
        aliases_.keyOf(*row);
        if (writePage(db_, spelling_, pageFailures_, *row, checkNew)) pending.add(*row);
        ++done;
        if (stopping()) {  // a batch can take seconds: a stop commits what is written
          pending_ = pending;
          return Outcome::Stopped;
        }
        if (pending.full()) {
          commit();
          if (!building) state.generation.fetch_add(1);
          pending = {};
        }
      }
      if (building) setProgress(false, done, std::max(total, done));
      if (stopping()) {
        pending_ = pending;
        return Outcome::Stopped;
      }
    }
    pending_ = pending;
    return Outcome::Done;
  }

  bool rebuild(const std::string& reason) {
    const auto started = Clock::now();
    std::optional<std::string> covered = databaseTime();
    if (!covered) return false;
    std::optional<int64_t> counted = count([&] { return pool_.query(sql::kCountPages); });
    if (!counted) return false;
    const int64_t total = *counted;
    logMsg("[🔎 SEARCH] Building the search index from the database (%s): %lld pages",
           reason.c_str(), static_cast<long long>(total));
    setProgress(false, 0, total);
    int64_t done = 0;
    const int64_t bytes = rebuildBatchBytes.load();
    Outcome outcome = writePages(done, total, false, true, [&](int64_t after) {
      return pool_.query(sql::kPagesAfter, {after, kIndexedTextBytes, kRebuildBatch, bytes});
    });
    pending_ = {};
    if (outcome != Outcome::Done) return false;
    db_.set_metadata(kFormatKey, kFormat);
    covered_ = *covered;
    commit();
    loadPopularity(pool_);  // now that the pages have keys
    logMsg("[🔎 SEARCH] Search index built: %lld pages in %.1f s", static_cast<long long>(done),
           std::chrono::duration<double>(Clock::now() - started).count());
    becomeReady();
    caughtUp();
    return true;
  }

  // Indexes every page changed since the time the index last committed (all of them
  // when it holds none); false when stopped first. A failure of the index is thrown.
  bool catchUp() {
    if (!changeTimes_) {
      // Nothing can be dated: no catch-up, and no mark, which would hide from the first
      // start on the upgraded schema the pages this run misses.
      covered_.clear();
      db_.set_metadata(kCoveredKey, "");
      commit();
      caughtUp();
      return true;
    }
    const auto started = Clock::now();
    std::optional<std::string> covered = databaseTime();
    if (!covered) return false;
    // Every URL handed over until now is a page changed since the last commit's time:
    // the catch-up reads them all.
    covered_.clear();  // until this catch-up commits, the time the index holds stays
    uint64_t handedNow;
    {
      std::lock_guard lock(handoffMutex);
      handoff.urls.clear();
      handedNow = handoff.handed;
      handoff.catchingUp = true;
    }
    const std::string last = db_.get_metadata(kCoveredKey);
    std::string since = "-Infinity";
    if (!last.empty()) {
      try {
        since = secondsText(std::stod(last) - kCatchUpMarginSeconds);
      } catch (const std::exception&) {
      }
    }
    std::optional<int64_t> changed =
        count([&] { return pool_.query(sql::kCountPagesChangedAfter, {since}); });
    if (!changed) return false;
    if (*changed > 0)
      logMsg(
          "[🔎 SEARCH] The search index lags the database: %lld pages changed since its last "
          "commit; indexing them",
          static_cast<long long>(*changed));
    int64_t done = 0;
    const int64_t bytes = rebuildBatchBytes.load();
    Outcome outcome = writePages(done, *changed, true, false, [&](int64_t after) {
      return pool_.query(sql::kPagesChangedAfter,
                         {after, kIndexedTextBytes, kRebuildBatch, bytes, since});
    });
    if (outcome != Outcome::Done) return false;
    covered_ = *covered;
    commit();
    pending_ = {};
    lastCommit_ = Clock::now();
    state.generation.fetch_add(1);
    if (*changed > 0)
      logMsg("[🔎 SEARCH] Search index caught up: %lld pages in %.1f s",
             static_cast<long long>(done),
             std::chrono::duration<double>(Clock::now() - started).count());
    {
      std::lock_guard lock(handoffMutex);
      handoff.committed = std::max(handoff.committed, handedNow);
    }
    caughtUp();
    return true;
  }

  // The index could not be written (a full disk): what it held uncommitted is gone.
  // Every 10 s it is opened again and caught up, until that commits; false when stopped
  // first.
  bool recover(const Xapian::Error& first) {
    logThrottled(writeFailures_, "SEARCH", "Committing the search index", first.get_description());
    {
      std::lock_guard lock(handoffMutex);
      handoff.unwritable = true;
      handoff.catchingUp = true;
    }
    committedChanged.notify_all();
    for (;;) {
      pending_ = {};
      spelling_.clear();
      if (pause(kRetryAfterFailure)) return false;
      try {
        try {
          db_.close();
        } catch (const Xapian::Error&) {
        }
        db_ = Xapian::WritableDatabase(path_, Xapian::DB_OPEN);
        if (!catchUp()) return false;
        std::lock_guard lock(handoffMutex);
        handoff.unwritable = false;
        return true;
      } catch (const Xapian::Error& e) {
        logThrottled(writeFailures_, "SEARCH", "Committing the search index", e.get_description());
      }
    }
  }

  // The catch-up (or the rebuild) is done: waiters may be answered.
  static void caughtUp() {
    {
      std::lock_guard lock(handoffMutex);
      handoff.catchingUp = false;
    }
    committedChanged.notify_all();
  }

  // Commits, with the time every changed page before is in the index.
  void commit() {
    for (const auto& [word, count] : spelling_) db_.add_spelling(word, count);
    spelling_.clear();
    if (changeTimes_ && !covered_.empty()) db_.set_metadata(kCoveredKey, covered_);
    db_.commit();
  }

  // Searches may be answered. The flag is set under the handoff's lock, so a caller of
  // waitUntilIndexed() that has just found it unset is waiting when it is woken.
  static void becomeReady() {
    {
      std::lock_guard lock(handoffMutex);
      setProgress(true, 0, 0);
      state.generation.fetch_add(1);
    }
    committedChanged.notify_all();
  }

  // The database did not answer the writer. The pages handed over wait for it, and a
  // cycle that waits for them ends without them (they are indexed when it answers
  // again). One line a minute, with the count held back.
  void cannotRead(const char* what, const std::string& error) {
    {
      std::lock_guard lock(handoffMutex);
      handoff.unreadable = true;
    }
    committedChanged.notify_all();
    logThrottled(readFailures_, "SEARCH", what, error);
  }
  void canRead() {
    std::lock_guard lock(handoffMutex);
    handoff.unreadable = false;
  }

  // Waits `d` or until stop() is called; true when stopping.
  bool pause(std::chrono::seconds d) {
    std::unique_lock lock(handoffMutex);
    wakeWriter.wait_for(lock, d, [] { return handoff.stopping; });
    return handoff.stopping;
  }
  bool stopping() {
    std::lock_guard lock(handoffMutex);
    return handoff.stopping;
  }

  // Commits the pages written since the last commit; readers reopen. A failure is
  // thrown.
  void commitPending() {
    if (!pending_.docs) return;
    commit();
    state.generation.fetch_add(1);
    pending_ = {};
    lastCommit_ = Clock::now();
  }

  // On stop: commits what is held, if the index takes it.
  void commitHeld() {
    try {
      commitPending();
    } catch (const Xapian::Error& e) {
      logThrottled(writeFailures_, "SEARCH", "Committing the search index", e.get_description());
    }
  }

  // The database's clock, read again when the last reading is a second old. A page
  // handed over after it was read was changed after it, less the moment between.
  void readTime() {
    if (!time_.empty() && Clock::now() - timeRead_ < std::chrono::seconds(1)) return;
    Result<std::vector<Row>> rows = pool_.query(sql::kDatabaseTime);
    if (!rows || rows->empty() || rows->front().empty() || !rows->front()[0]) return;
    time_ = *rows->front()[0];
    timeRead_ = Clock::now();
  }

  void loop() {
    lastCommit_ = Clock::now();
    uint64_t drainedAt = 0;  // every URL handed over up to this count is indexed
    for (;;) {
      readTime();
      const std::string timeBeforeTake = time_;
      std::vector<std::string> batch;
      bool drained, stop, waited;
      {
        std::unique_lock lock(handoffMutex);
        auto due =
            pending_.docs ? lastCommit_ + kCommitEvery : Clock::now() + std::chrono::hours(1);
        wakeWriter.wait_until(lock, due, [] {
          return !handoff.urls.empty() || handoff.stopping ||
                 (handoff.waiters > 0 && handoff.committed < handoff.handed);
        });
        for (auto it = handoff.urls.begin(); it != handoff.urls.end() && batch.size() < kBatch;)
          batch.push_back(std::move(handoff.urls.extract(it++).value()));
        drained = handoff.urls.empty();
        stop = handoff.stopping;
        waited = handoff.waiters > 0;
        if (drained) drainedAt = handoff.handed;
      }
      try {
        Outcome outcome = batch.empty() ? Outcome::Done : indexBatch(batch);
        if (outcome == Outcome::Stopped) return commitHeld();
        if (outcome == Outcome::Unreadable) {
          // The database did not answer: the URLs go back, and are tried again shortly.
          std::lock_guard lock(handoffMutex);
          for (auto& url : batch) handoff.urls.insert(std::move(url));
          drained = false;
        } else if (drained && !timeBeforeTake.empty()) {
          // Every page changed before the time read ahead of this batch is now written.
          covered_ = timeBeforeTake;
        }
        const bool due = Clock::now() >= lastCommit_ + kCommitEvery;
        if (drained && (waited || due || stop || !pending_.docs)) {
          commitPending();
          std::lock_guard lock(handoffMutex);
          handoff.committed = std::max(handoff.committed, drainedAt);
          committedChanged.notify_all();
        }
        if (stop) return commitHeld();
        if (outcome == Outcome::Unreadable && pause(std::chrono::seconds(2))) return;
      } catch (const Xapian::Error& e) {
        if (!recover(e)) return;
      }
    }
  }

  // Reads the batch's pages and writes their documents, committing whenever Pending is
  // full. Stops early when stop() is called.
  Outcome indexBatch(const std::vector<std::string>& urls) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& url : urls) array.push_back(url);
    Result<std::vector<Row>> rows =
        pool_.query(sql::kPagesByURL, {encodeCompact(array), kIndexedTextBytes});
    if (!rows) {
      cannotRead("Reading changed pages", rows.error());
      return Outcome::Unreadable;
    }
    canRead();
    aliases_.refresh(pool_);
    for (const Row& r : *rows) {
      if (stopping()) return Outcome::Stopped;
      std::optional<PageRow> row = pageOf(r);
      if (!row) continue;
      aliases_.keyOf(*row);
      if (!writePage(db_, spelling_, pageFailures_, *row, true)) continue;
      pending_.add(*row);
      if (pending_.full()) commitPending();
    }
    // The pages of a host whose alias changed are written again under their new key.
    const std::vector<std::string> rekeyed = urlsOfHosts(aliases_.takeChanged());
    return rekeyed.empty() ? Outcome::Done : indexBatch(rekeyed);
  }

  // The URLs of the documents of `hosts`.
  std::vector<std::string> urlsOfHosts(const std::vector<std::string>& hosts) {
    std::vector<std::string> urls;
    for (const std::string& host : hosts) {
      const std::string term = kHostPrefix + host;
      for (auto p = db_.postlist_begin(term); p != db_.postlist_end(term); ++p)
        urls.push_back(decodePage(db_.get_document(*p).get_data()).url);
    }
    return urls;
  }

  std::string path_;
  Pool& pool_;
  LogThrottle readFailures_, writeFailures_, pageFailures_;
  Xapian::WritableDatabase db_;
  SpellingWords spelling_;  // for the next commit
  AliasTable aliases_;
  Pending pending_;  // since the last commit
  Clock::time_point lastCommit_;
  std::string covered_;      // every page changed before this time is written (kCoveredKey)
  bool changeTimes_ = true;  // the database dates its pages' changes (web_health.changed_at)
  std::string time_;         // the database's clock, as last read
  Clock::time_point timeRead_;
};

// The document data is compressed here, so the index stores it as it is. Xapian's own
// compression of a tag (1.4.22 with zlib 1.2.13) writes some highly repetitive data
// (a long run of one letter, a sentence repeated) in a form it cannot read back:
// "Too few chunks of compressed data".
std::string deflated(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_BEST_SPEED) != Z_OK)
    throw std::runtime_error("the page's data cannot be compressed");
  out.resize(size);
  return out;
}

std::string inflated(const std::string& packed) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("a document's data cannot be read");
  return out;
}

}  // namespace

std::vector<std::string> hostLabels(const std::string& host) {
  std::vector<std::string> out;
  std::string name = foldWord(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  // An address has no labels.
  if (name.find_first_not_of("0123456789.") == std::string::npos ||
      name.find(':') != std::string::npos)
    return out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    std::string label = name.substr(start, dot - start);
    if (!label.empty() && label.size() <= kMaxWordBytes) out.push_back(std::move(label));
    start = dot + 1;
  }
  return out;
}

std::vector<std::string> pathWords(const std::string& url) {
  Result<Url> parsed = parseUrl(url);
  if (!parsed) return {};
  std::vector<std::string> out = words(parsed->path);
  // "index.html", "page.php": the file's type, and a name that only says "front page".
  if (!out.empty() && isPageExtension(out.back())) {
    out.pop_back();
    if (!out.empty() && out.back() == "index") out.pop_back();
  }
  return out;
}

bool isFrontPage(const std::string& url) {
  Result<Url> parsed = parseUrl(url);
  return parsed && (parsed->path.empty() || parsed->path == "/");
}

std::string encodePage(const StoredPage& page) {
  std::string out;
  putField(out, page.url);
  putField(out, page.title);
  putField(out, page.summary);
  putField(out, page.category);
  putField(out, page.lastCrawled);
  putField(out, page.host);
  putField(out, page.zone);
  putField(out, std::string(page.up ? "1" : "0"));
  putField(out, page.excerpt);
  return deflated(out);
}

StoredPage decodePage(const std::string& packed) {
  const std::string data = inflated(packed);
  StoredPage page;
  size_t at = 0;
  page.url = takeField(data, at).value_or("");
  page.title = takeField(data, at);
  page.summary = takeField(data, at);
  page.category = takeField(data, at);
  page.lastCrawled = takeField(data, at);
  page.host = takeField(data, at).value_or("");
  page.zone = takeField(data, at).value_or("");
  page.up = takeField(data, at) == std::optional<std::string>("1");
  page.excerpt = takeField(data, at).value_or("");
  return page;
}

std::string hostIdentity(const std::string& host, const Aliases& aliases) {
  std::string name = host;
  for (int hop = 0; hop < kAliasHops; ++hop) {
    auto it = aliases.find(name);
    if (it == aliases.end()) break;
    name = it->second;
  }
  return name;
}

// FNV-1a over the host, the title and the text, each ended by a byte no UTF-8 text
// holds, in two lanes of 64 bits (the second from another offset and mixed apart), so
// that two different pages practically never meet by chance.
std::string pageKey(const std::string& identity, const std::string& title,
                    const std::string& text) {
  uint64_t a = 14695981039346656037ull, b = 0x6c62272e07bb0142ull;
  auto add = [&](const std::string& part) {
    for (unsigned char c : part) {
      a = (a ^ c) * 1099511628211ull;
      b = (b ^ c) * 0x100000001b3ull;
      b ^= b >> 29;
    }
    a = (a ^ 0xff) * 1099511628211ull;
    b = (b ^ 0xff) * 0x100000001b3ull;
  };
  add(identity);
  add(title);
  add(text);
  char out[33];
  snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(a),
           static_cast<unsigned long long>(b));
  return out;
}

IndexState& indexState() {
  return state;
}

std::string currentPath() {
  std::lock_guard lock(pathMutex);
  return indexPath;
}

std::string wholeTitleTerm(const std::vector<std::string>& words) {
  auto first = std::find_if(words.begin(), words.end(), [](const std::string& w) {
    return !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
  if (first == words.end()) return "";
  std::string term = kWholeTitlePrefix;
  for (auto it = first; it != words.end(); ++it) {
    if (it != first) term += ' ';
    term += *it;
  }
  return term.size() <= kMaxTermBytes ? term : "";
}

double popularityOf(uint64_t id) {
  std::shared_ptr<const PopularityTable> table;
  {
    std::lock_guard lock(popularityMutex);
    table = popularity;
  }
  if (!table) return 1;
  auto it = std::lower_bound(table->begin(), table->end(),
                             std::make_pair(static_cast<uint32_t>(id), 0.0f),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  if (it == table->end() || it->first != id) return 1;
  return std::max(1.0, static_cast<double>(it->second));
}

std::string defaultIndexPath() {
  const char* stateDirectory = std::getenv("STATE_DIRECTORY");
  // systemd may list several folders, separated by colons; the first is ours.
  if (stateDirectory && *stateDirectory) {
    std::string first(stateDirectory);
    first = first.substr(0, first.find(':'));
    return first + "/search-index";
  }
  return "search-index";
}

void start(const std::string& path, Pool& db) {
  {
    std::lock_guard lock(pathMutex);
    indexPath = path;
  }
  {
    std::lock_guard lock(handoffMutex);
    handoff = Handoff{};
    handoff.running = true;
  }
  setProgress(false, 0, 0);
  writerThread = std::thread([path, &db] {
    try {
      Writer(path, db).run();
    } catch (const std::exception& e) {
      logMsg("[❌ SEARCH] The search index writer stopped: %s", e.what());
    } catch (const Xapian::Error& e) {
      logMsg("[❌ SEARCH] The search index writer stopped: %s", e.get_description().c_str());
    }
    std::lock_guard lock(handoffMutex);
    handoff.running = false;
    handoff.urls.clear();
    committedChanged.notify_all();
  });
}

void stop() {
  {
    std::lock_guard lock(handoffMutex);
    handoff.stopping = true;
  }
  wakeWriter.notify_all();
  if (writerThread.joinable()) writerThread.join();
  setProgress(false, 0, 0);
  state.generation.fetch_add(1);
  std::lock_guard lock(handoffMutex);
  handoff = Handoff{};
}

void pageChanged(std::string url) {
  {
    std::lock_guard lock(handoffMutex);
    if (!handoff.running) return;
    handoff.urls.insert(std::move(url));
    ++handoff.handed;
  }
  wakeWriter.notify_one();
}

bool waitUntilIndexed(std::chrono::milliseconds limit) {
  std::unique_lock lock(handoffMutex);
  const uint64_t target = handoff.handed;
  ++handoff.waiters;
  wakeWriter.notify_one();
  auto indexed = [&] {
    return !handoff.running ||
           (state.ready.load() && !handoff.catchingUp && handoff.committed >= target);
  };
  committedChanged.wait_for(lock, limit,
                            [&] { return indexed() || handoff.unreadable || handoff.unwritable; });
  --handoff.waiters;
  return indexed();
}

// The URLs of one page are one page to link to: each takes the popularity of the most
// popular of them, so the page ranks where its best URL would, whichever of them the
// match keeps. The keys are read from the index as it stands (the pages indexed since
// are given theirs at the next reading, after the next cycle).
void shareAmongCopies(PopularityTable& table) {
  const std::string path = currentPath();
  if (path.empty() || table.empty()) return;
  auto scoreOf = [&](Xapian::docid id) -> float {
    auto it = std::lower_bound(table.begin(), table.end(), std::make_pair(id, 0.0f),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    return it == table.end() || it->first != id ? 0.0f : it->second;
  };
  try {
    Xapian::Database index(path);
    std::unordered_map<std::string, float> best;  // by key, of the pages with a score
    for (auto it = index.valuestream_begin(kPageSlot); it != index.valuestream_end(kPageSlot);
         ++it) {
      const float score = scoreOf(it.get_docid());
      if (score <= 0) continue;
      float& b = best[*it];
      b = std::max(b, score);
    }
    if (best.empty()) return;
    PopularityTable shared;
    for (auto it = index.valuestream_begin(kPageSlot); it != index.valuestream_end(kPageSlot);
         ++it) {
      auto b = best.find(*it);
      if (b != best.end()) shared.emplace_back(it.get_docid(), b->second);
    }
    std::sort(shared.begin(), shared.end());
    const size_t keyed = shared.size();
    for (const auto& entry : table) {  // pages the index holds without a key keep their own
      auto at = std::lower_bound(shared.begin(), shared.begin() + keyed, entry,
                                 [](const auto& x, const auto& y) { return x.first < y.first; });
      if (at == shared.begin() + keyed || at->first != entry.first) shared.push_back(entry);
    }
    std::inplace_merge(shared.begin(), shared.begin() + keyed, shared.end());
    table = std::move(shared);
  } catch (const Xapian::Error&) {
    // No index yet (it is being built): each URL keeps its own until the next reading.
  }
}

void loadPopularity(Pool& db) {
  Result<std::vector<Row>> rows = db.query(sql::kPopularity);
  if (!rows) {
    static LogThrottle failures;
    logThrottled(failures, "SEARCH", "Reading the pages' popularity", rows.error());
    return;
  }
  auto table = std::make_shared<PopularityTable>();
  table->reserve(rows->size());
  for (const Row& row : *rows) {
    if (!row[0] || !row[1]) continue;
    long long id = std::stoll(*row[0]);
    if (id <= 0 || id > static_cast<long long>(UINT32_MAX)) continue;
    table->emplace_back(static_cast<uint32_t>(id), std::stof(*row[1]));
  }
  std::sort(table->begin(), table->end());
  shareAmongCopies(*table);
  std::lock_guard lock(popularityMutex);
  popularity = std::move(table);
}

void setRebuildBatchBytesForTesting(int64_t bytes) {
  rebuildBatchBytes.store(bytes);
}

Progress progress() {
  return {state.ready.load(), state.rebuildDone.load(), state.rebuildTotal.load()};
}

}  // namespace search
