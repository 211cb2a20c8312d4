// Submitted URLs: addresses an operator placed in submitted_urls enter the crawl as
// depth-0 jobs, filed under the submissions pseudo-zone, once per scan cycle.
//
// A row leaves the table once its job has ended, its page's outcome stored (or found
// already crawled in the cycle): a crash, a kill or a stop before that leaves it for the
// next cycle. The jobs on their way are remembered here, by the URL as queued.
#include "crawl/crawl.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/run_state.h"
#include "core/text.h"
#include "core/url.h"
#include "store/store.h"

namespace {

std::mutex onTheirWayMutex;
// The rows whose jobs are queued or running, by the job's URL (guarded by the mutex).
std::unordered_multimap<std::string, int64_t> onTheirWay;

std::optional<int64_t> readId(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return id;
}

// Files the URL's host under the submissions pseudo-zone and queues its job. The row
// is deleted once its job has ended (submittedJobEnded); a row that cannot be used
// stays.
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

  {
    std::lock_guard lock(onTheirWayMutex);
    onTheirWay.emplace(rawURL, *rowId);
  }
  spiderPending.fetch_add(1);
  spiderQueue.put(SpiderJob{recordId, rawURL, baseHost, 0});
  logMsg("[🔗 SUBMIT] Βρέθηκε χειροκίνητο URL: %s", rawURL.c_str());
}

}  // namespace

void submittedJobEnded(const SpiderJob& job) {
  if (job.Depth != 0) return;
  std::vector<int64_t> rows;
  {
    std::lock_guard lock(onTheirWayMutex);
    auto [first, last] = onTheirWay.equal_range(job.CurrentURL);
    for (auto it = first; it != last; ++it) rows.push_back(it->second);
    onTheirWay.erase(first, last);
  }
  for (int64_t id : rows) (void)dbGlobal->exec(sql::kDeleteSubmitted, {id});
}

void processSubmittedURLs() {
  {
    // A cycle starts once every job of the last one has ended: what is left here are
    // jobs a stop dropped, whose rows stay for this cycle.
    std::lock_guard lock(onTheirWayMutex);
    onTheirWay.clear();
  }
  auto rows = dbGlobal->query(sql::kSelectSubmitted);
  if (!rows) return;
  for (const Row& row : *rows) queueSubmission(row);
}
