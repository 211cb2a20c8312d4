// Page extraction: decode and read the page, store the images, decide whether the
// page is alive, store it, queue its classification and follow its links.
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/metrics.h"
#include "core/run_state.h"
#include "core/text.h"
#include "core/url.h"
#include "crawl/extract.h"
#include "page/encoding.h"
#include "search/search.h"
#include "store/batch.h"
#include "store/store.h"

namespace {

// Resolves an image's src against the job's URL as queued; nothing when it does not parse.
std::optional<std::string> imageURL(const PageContext& page, const std::string& src) {
  const auto ref = parseUrl(src);
  if (!ref) return std::nullopt;
  const auto base = parseUrl(page.job.CurrentURL);
  if (!base) return std::nullopt;
  return base->resolve(*ref).str();
}

void storeImages(const PageContext& page, const std::vector<PageImage>& images,
                 StatementBatch& batch) {
  for (const PageImage& image : images) {
    if (image.src.size() <= 2 || image.src.starts_with("data:image")) continue;
    const std::optional<std::string> url = imageURL(page, image.src);
    if (!url) continue;
    batch.exec(sql::kInsertMedia, {page.canonicalURL, *url, image.alt});
    mediaFound.fetch_add(1);
  }
}

void storePage(const PageContext& page, const PageFacts& facts, StatementBatch& batch) {
  sitesActive.fetch_add(1);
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
  AIJob job{page.canonicalURL, facts.title, facts.metaDescription, previewOf(facts.bodyText)};
  aiPending.fetch_add(1);
  aiQueue.put(std::move(job));
}

}  // namespace

void extractPage(PageContext& page) {
  if (!page.bodyError.empty()) return;  // a body cut short is dropped without a trace
  std::string decoded;
  const std::string_view text =
      decodesToItself(page.body, page.contentType)
          ? std::string_view(page.body)
          : std::string_view(decoded = decodeToUTF8(page.body, page.contentType));
  const std::optional<PageFacts> facts = readPage(text);
  if (!facts) return;
  // A page's statements go to the database in two exchanges: the images with the page
  // row, before its classification is queued (the classifier updates that row), then
  // the links.
  StatementBatch batch(*dbGlobal);
  storeImages(page, facts->images, batch);
  if (!isAlive(*facts)) {
    batch.run();
    sitesSkipped.fetch_add(1);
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
  for (const std::string& href : facts->links) followLink(page, href, batch);
}
