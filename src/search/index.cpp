// The writer: one thread that owns the only Xapian::WritableDatabase of the daemon.
//
// Hand-off: pageChanged() puts a URL into a set under a mutex and counts it (`handed`).
// The writer takes URLs in batches, reads their rows back, replaces their documents,
// and commits when it has caught up (at most once a second, or at once when somebody
// waits in waitUntilIndexed()), and otherwise whenever what it holds uncommitted is full
// (see Pending). A commit covers every URL handed over up to the last moment the set
// was empty (`drainedAt`), which is what waitUntilIndexed() waits for.
//
// A page whose document cannot be made or written is logged and skipped: one bad page
// never stops the others.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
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
constexpr const char* kFormat = "4";

constexpr size_t kBatch = 500;                 // URLs read back per statement
constexpr int kRebuildBatch = 1000;            // pages per statement of a rebuild
constexpr int kCommitDocs = 5000;              // documents at most between commits
constexpr size_t kCommitTextBytes = 16 << 20;  // their text at most, in bytes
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
  bool unreadable = false;  // the writer's last read of the database failed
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
void indexField(Xapian::Document& doc, const std::string& text, unsigned wdf,
                Xapian::termpos& position, bool title = false) {
  std::string previous;
  forEachWord(text, [&](size_t, size_t, std::string&& word) {
    ++position;
    doc.add_posting(word, position, wdf);
    doc.add_term(kStemPrefix + stem(word), wdf);
    if (title) doc.add_term(kTitlePrefix + word);
    if (!previous.empty()) doc.add_term(kPairPrefix + previous + ' ' + word, wdf);
    previous = std::move(word);
    return true;
  });
  position += 100;  // a phrase never spans two fields
}

void addBoolean(Xapian::Document& doc, const char* prefix, const std::string& value) {
  std::string term = prefix + value;
  if (term.size() <= kMaxTermBytes) doc.add_boolean_term(term);
}

// A row of kPagesByURL or kPagesAfter.
struct PageRow {
  Xapian::docid id = 0;
  StoredPage page;
  std::string text;
};

std::optional<PageRow> pageOf(const Row& row) {
  if (row.size() < 10 || !row[0] || !row[1]) return std::nullopt;
  PageRow p;
  long long id = std::stoll(*row[0]);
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

Xapian::Document documentOf(const PageRow& row) {
  Xapian::Document doc;
  Xapian::termpos position = 0;
  indexField(doc, row.page.title.value_or(""), kTitleWdf, position, true);
  indexField(doc, row.page.summary.value_or(""), kSummaryWdf, position);
  indexField(doc, row.text, 1, position);
  doc.add_boolean_term(kIdPrefix + std::to_string(row.id));
  const std::string category = row.page.category.value_or("");
  addBoolean(doc, kCategoryPrefix, category);
  addBoolean(doc, kZonePrefix, row.page.zone);
  addBoolean(doc, kHostPrefix, row.page.host);
  addBoolean(doc, kUpPrefix, row.page.up ? "true" : "false");
  doc.add_value(kCategorySlot, category);
  doc.add_value(kZoneSlot, row.page.zone);
  doc.add_value(kUpSlot, row.page.up ? "true" : "false");

  StoredPage shown = row.page;
  shown.title = cutUtf8(row.page.title, kShownTitleBytes);
  shown.summary = cutUtf8(row.page.summary, kShownSummaryBytes);
  shown.excerpt = cutUtf8(row.text, kExcerptBytes);
  doc.set_data(encodePage(shown));
  return doc;
}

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
  forEachWord(row.page.title.value_or(""), add);
  forEachWord(std::string_view(row.text).substr(0, 4096), add);
}

// Writes one page's document; false (logged) when it could not.
bool writePage(Xapian::WritableDatabase& db, SpellingWords& spelling, const PageRow& row,
               bool checkNew) {
  try {
    bool isNew = !checkNew || !db.term_exists(kIdPrefix + std::to_string(row.id));
    db.replace_document(row.id, documentOf(row));
    if (isNew) addSpelling(spelling, row);
    return true;
  } catch (const Xapian::Error& e) {
    logMsg("[❌ SEARCH] Page not indexed: %s: %s", cutUtf8(row.page.url, 200).c_str(),
           e.get_description().c_str());
  } catch (const std::exception& e) {
    logMsg("[❌ SEARCH] Page not indexed: %s: %s", cutUtf8(row.page.url, 200).c_str(), e.what());
  }
  return false;
}

class Writer {
 public:
  Writer(std::string path, Pool& db) : path_(std::move(path)), pool_(db) {}

  void run() {
    pthread_setname_np(pthread_self(), "search/writer");
    (void)lowerPriority(kWriterNiceSteps);
    if (!openOrRebuild()) return;
    loadPopularity(pool_);
    loop();
  }

 private:
  bool openOrRebuild() {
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
    try {
      db_.close();
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
      db_ = Xapian::WritableDatabase(path_, Xapian::DB_CREATE_OR_OVERWRITE);
      return rebuild(reason);
    } catch (const Xapian::Error& e) {
      logMsg("[❌ SEARCH] The search index %s cannot be created: %s", path_.c_str(),
             e.get_description().c_str());
      return false;
    }
  }

  bool rebuild(const std::string& reason) {
    const auto started = Clock::now();
    Result<std::vector<Row>> counted = pool_.query(sql::kCountPages);
    while (!counted) {
      cannotRead("Counting the pages to index", counted.error());
      if (pause(std::chrono::seconds(5))) return false;
      counted = pool_.query(sql::kCountPages);
    }
    canRead();
    const int64_t total = std::stoll(counted->at(0).at(0).value_or("0"));
    logMsg("[🔎 SEARCH] Building the search index from the database (%s): %lld pages",
           reason.c_str(), static_cast<long long>(total));
    setProgress(false, 0, total);
    int64_t done = 0, after = 0;
    Pending pending;
    for (;;) {
      Result<std::vector<Row>> rows =
          pool_.query(sql::kPagesAfter, {after, kIndexedTextBytes, kRebuildBatch});
      if (!rows) {
        cannotRead("Reading pages to index", rows.error());
        if (pause(std::chrono::seconds(5))) return false;
        continue;
      }
      canRead();
      if (rows->empty()) break;
      for (const Row& r : *rows) {
        std::optional<PageRow> row = pageOf(r);
        if (!row) continue;
        after = row->id;
        if (writePage(db_, spelling_, *row, false)) pending.add(*row);
        ++done;
        if (pending.full()) {
          commit();
          pending = {};
        }
      }
      setProgress(false, done, std::max(total, done));
      if (stopping()) return false;
    }
    db_.set_metadata(kFormatKey, kFormat);
    commit();
    logMsg("[🔎 SEARCH] Search index built: %lld pages in %.1f s", static_cast<long long>(done),
           std::chrono::duration<double>(Clock::now() - started).count());
    becomeReady();
    return true;
  }

  void commit() {
    for (const auto& [word, count] : spelling_) db_.add_spelling(word, count);
    spelling_.clear();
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

  // Commits the pages written since the last commit; readers reopen.
  void commitPending() {
    if (!pending_.docs) return;
    try {
      commit();
      state.generation.fetch_add(1);
    } catch (const Xapian::Error& e) {
      logMsg("[❌ SEARCH] Committing the search index failed: %s", e.get_description().c_str());
    }
    pending_ = {};
    lastCommit_ = Clock::now();
  }

  void loop() {
    lastCommit_ = Clock::now();
    uint64_t drainedAt = 0;  // every URL handed over up to this count is indexed
    for (;;) {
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
        if (drained) drainedAt = handoff.handed;
        stop = handoff.stopping;
        waited = handoff.waiters > 0;
      }
      bool failed = false;
      if (!batch.empty() && !indexBatch(batch)) {
        // The database did not answer: the URLs go back, and are tried again shortly.
        std::lock_guard lock(handoffMutex);
        for (auto& url : batch) handoff.urls.insert(std::move(url));
        drained = false;
        failed = true;
      }
      const bool due = Clock::now() >= lastCommit_ + kCommitEvery;
      if (drained && (waited || due || stop || !pending_.docs)) {
        commitPending();
        std::lock_guard lock(handoffMutex);
        handoff.committed = std::max(handoff.committed, drainedAt);
        committedChanged.notify_all();
      }
      if (stop && (drained || failed) && !pending_.docs) return;
      if (failed && pause(std::chrono::seconds(2))) return;
    }
  }

  // Reads the batch's pages and writes their documents, committing whenever Pending is
  // full; false when the database did not answer.
  bool indexBatch(const std::vector<std::string>& urls) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& url : urls) array.push_back(url);
    Result<std::vector<Row>> rows =
        pool_.query(sql::kPagesByURL, {encodeCompact(array), kIndexedTextBytes});
    if (!rows) {
      cannotRead("Reading changed pages", rows.error());
      return false;
    }
    canRead();
    for (const Row& r : *rows) {
      std::optional<PageRow> row = pageOf(r);
      if (!row || !writePage(db_, spelling_, *row, true)) continue;
      pending_.add(*row);
      if (pending_.full()) commitPending();
    }
    return true;
  }

  std::string path_;
  Pool& pool_;
  LogThrottle readFailures_;
  Xapian::WritableDatabase db_;
  SpellingWords spelling_;  // for the next commit
  Pending pending_;         // since the last commit
  Clock::time_point lastCommit_;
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

IndexState& indexState() {
  return state;
}

std::string currentPath() {
  std::lock_guard lock(pathMutex);
  return indexPath;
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
    return !handoff.running || (state.ready.load() && handoff.committed >= target);
  };
  committedChanged.wait_for(lock, limit, [&] { return indexed() || handoff.unreadable; });
  --handoff.waiters;
  return indexed();
}

void loadPopularity(Pool& db) {
  Result<std::vector<Row>> rows = db.query(sql::kPopularity);
  if (!rows) {
    logMsg("[❌ SEARCH] Reading the pages' popularity failed: %s", rows.error().c_str());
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
  std::lock_guard lock(popularityMutex);
  popularity = std::move(table);
}

Progress progress() {
  return {state.ready.load(), state.rebuildDone.load(), state.rebuildTotal.load()};
}

}  // namespace search
