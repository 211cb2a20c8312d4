// Submitted URLs: addresses an operator placed in submitted_urls enter the crawl as
// depth-0 jobs, filed under the submissions pseudo-zone, once per scan cycle.
#include "crawl/crawl.h"

#include <charconv>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/run_state.h"
#include "core/text.h"
#include "core/url.h"
#include "store/store.h"

namespace {

std::optional<int64_t> readId(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return id;
}

// Files the URL's host under the submissions pseudo-zone and queues its job. The row
// is deleted only after its job is on the queue; a row that cannot be used stays.
void queueSubmission(const Row& row) {
  if (row.size() < 2 || !row[1]) return;
  std::optional<int64_t> rowId = readId(row[0]);
  if (!rowId) return;
  const std::string& rawURL = *row[1];
  const auto url = parseUrl(rawURL);
  if (!url || url->hostname().empty()) return;
  const std::string baseHost = lowerHostName(url->hostname());

  int64_t zoneId = dbGlobal->queryId(sql::kUpsertSubmissionsZone).valueOr(0);
  int64_t recordId = dbGlobal->queryId(sql::kUpsertSubmittedRecord, {zoneId, baseHost}).valueOr(0);
  if (recordId < 1) return;

  spiderPending.fetch_add(1);
  spiderQueue.put(SpiderJob{recordId, rawURL, baseHost, 0});
  (void)dbGlobal->exec(sql::kDeleteSubmitted, {*rowId});
  logMsg("[🔗 SUBMIT] Βρέθηκε χειροκίνητο URL: %s", rawURL.c_str());
}

}  // namespace

void processSubmittedURLs() {
  auto rows = dbGlobal->query(sql::kSelectSubmitted);
  if (!rows) return;
  for (const Row& row : *rows) queueSubmission(row);
}
