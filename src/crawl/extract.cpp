// Page extraction: decode and read the page, store the images, decide whether the
// page is alive, store it, queue its classification and follow its links.
#include <malloc.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/metrics.h"
#include "core/run_state.h"
#include "core/text.h"
#include "core/url.h"
#include "crawl/extract.h"
#include "search/search.h"
#include "store/batch.h"
#include "store/store.h"

namespace {

// Memory a page held beyond which it is handed back to the system once the page is
// done: glibc keeps freed memory in the worker's arena, where a few large pages would
// hold the daemon's RSS high for good.
constexpr size_t kTrimAfterBytes = 16 << 20;

// Resolves an image's src against the page's base URL; nothing when it does not parse.
std::optional<std::string> imageURL(const PageContext& page, const std::string& src) {
  if (!page.base) return std::nullopt;
  const auto ref = parseUrl(src);
  if (!ref) return std::nullopt;
  return page.base->resolve(*ref).str();
}

// The URL a page's links resolve against: the first base element's href resolved
// against the job's URL as queued, as a browser takes it; without one (or with one
// that does not parse, or that gives no absolute URL), the job's URL. Nothing when
// the job's URL does not parse.
std::optional<Url> baseOf(const PageContext& page, const PageFacts& facts) {
  auto url = parseUrl(page.job.CurrentURL);
  if (!url) return std::nullopt;
  if (facts.baseHref)
    if (const auto ref = parseUrl(*facts.baseHref)) {
      Url base = url->resolve(*ref);
      if (base.isAbsolute()) return base;
    }
  return std::move(*url);
}

// Past this many statements a page's batch goes out, so a page of many long links or
// images (each statement holds copies of two URLs) never has them all in memory at once.
constexpr size_t kStatementsPerExchange = 1000;

void sendWhenFull(StatementBatch& batch) {
  if (batch.size() >= kStatementsPerExchange) (void)batch.run();
}

void storeImages(const PageContext& page, const std::vector<PageImage>& images,
                 StatementBatch& batch) {
  for (const PageImage& image : images) {
    sendWhenFull(batch);
    if (image.src.size() <= 2 || image.src.starts_with("data:image")) continue;
    const std::optional<std::string> url = imageURL(page, image.src);
    if (!url) continue;
    batch.exec(sql::kInsertMedia, {page.canonicalURL, *url, image.alt});
    mediaFound.fetch_add(1);
  }
}

void storePage(const PageContext& page, const PageFacts& facts, StatementBatch& batch) {
  metrics::countPage(metrics::PageOutcome::Alive);
  logMsg("[✅ ALIVE] Active Node: %s", page.canonicalURL.c_str());
  // A URL too long for the url key (about 2.7 KB) is refused by the server: say so,
  // since the page then has no row for its classification and score.
  batch.exec(sql::kUpsertPage,
             {page.job.RecordID, page.canonicalURL, static_cast<int64_t>(page.status), facts.title,
              true, facts.bodyText});
  const std::vector<std::string> errors = batch.run();
  if (!errors.empty() && !errors.back().empty())
    logMsg("[❌ DB ERROR] Αποτυχία αποθήκευσης σελίδας '%s': %s", page.canonicalURL.c_str(),
           errors.back().c_str());
  else
    search::pageChanged(page.canonicalURL);
}

void queueClassification(const PageContext& page, const PageFacts& facts) {
  // The provider sees no more of the title and the description than of the text.
  AIJob job{page.canonicalURL, previewOf(facts.title), previewOf(facts.metaDescription),
            previewOf(facts.bodyText)};
  aiPending.fetch_add(1);
  aiQueue.put(std::move(job));
}

// The page's work; `heldBytes` grows by the memory the page took beyond its body.
void readAndStore(PageContext& page, size_t& heldBytes) {
  if (!page.bodyError.empty()) {
    logMsg("[⚠️ SKIPPED-BODY] URL: %s | Body not read to its end: %s",
           page.canonicalURL.c_str(), page.bodyError.c_str());
    return;
  }
  std::optional<PageFacts> facts = readPageBody(page.body, page.contentType);
  if (facts) heldBytes += facts->decodedBytes + facts->treeBytes + facts->bodyText.size();
  if (!facts) {
    logMsg("[⚠️ SKIPPED-PARSE] URL: %s | The HTML parser gave no document",
           page.canonicalURL.c_str());
    return;
  }
  if (facts->title.size() > kMaxTitleBytes) {
    logMsg("[⚠️ SKIPPED-TITLE] URL: %s | Title longer than %zu bytes",
           page.canonicalURL.c_str(), kMaxTitleBytes);
    return;
  }
  page.base = baseOf(page, *facts);
  // A page's statements go to the database in two exchanges: the images with the page
  // row, before its classification is queued (the classifier updates that row), then
  // the links.
  StatementBatch batch(*dbGlobal);
  storeImages(page, facts->images, batch);
  if (!isAlive(*facts)) {
    batch.run();
    metrics::countPage(metrics::PageOutcome::SkippedEmpty);
    logMsg(
        "[⚠️ SKIPPED-EMPTY] URL: %s | Βρήκε κείμενο μήκους: %d | "
        "Τίτλος: "
        "'%s'",
        page.canonicalURL.c_str(), static_cast<int>(trimSpace(facts->bodyText).size()),
        facts->title.c_str());
    return;
  }
  storePage(page, *facts, batch);
  queueClassification(page, *facts);
  for (const std::string& href : facts->links) {
    sendWhenFull(batch);
    followLink(page, href, batch);
  }
}

}  // namespace

void extractPage(PageContext& page) {
  size_t heldBytes = page.body.capacity();
  readAndStore(page, heldBytes);
  if (heldBytes < kTrimAfterBytes) return;
  std::string().swap(page.body);
  malloc_trim(0);
}
