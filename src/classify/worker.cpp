// The classification workers: each job is classified, possibly overridden as a core
// service, counted, logged and written, then the worker rests a second so that four
// workers never ask the provider more than four times a second. The watchdog waits
// for aiPending to reach zero, so every job lowers it exactly once, after the rest.
// When no account gave a usable answer, a page that holds an earlier classification
// keeps its category and summary.
#include <thread>

#include "classify/classify.h"
#include "core/config.h"
#include "core/log.h"
#include "core/pending.h"
#include "core/run_state.h"
#include "core/text.h"
#include "core/url.h"
#include "search/search.h"
#include "store/store.h"

namespace {

constexpr size_t kHostColumn = 25;

// The form core_services entries are compared with: no port, no brackets, no
// trailing dot, lower case.
std::string coreServiceKey(const Url& url) {
  std::string host = url.hostname();
  if (host.ends_with('.')) host.pop_back();
  return lowerHostName(host);
}

// Pads to `width` characters (not bytes, so Greek and other non-ASCII host names
// line up too); a longer text is never cut.
std::string padRight(std::string text, size_t width) {
  size_t characters = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++characters;
  if (characters < width) text.append(width - characters, ' ');
  return text;
}

void classifyJob(const AIJob& job, AIClient& client) {
  DeepAnalysis analysis = analysePage(job.URL, job.Title, job.MetaDesc, job.Preview, client);
  AIAnalysis& result = analysis.result;

  const auto url = parseUrl(job.URL);
  const bool coreService = url && isCoreService(coreServiceKey(*url));
  if (coreService) result.Category = "Core Services";

  globalStats.Update(result.Category);
  // An address that does not parse is shown whole, so the operator can find it.
  std::string shownHost = url ? url->hostname() : job.URL;
  logMsg("[🤖 AI-TAG] %s -> [%s]", padRight(shownHost, kHostColumn).c_str(),
         result.Category.c_str());

  // A page removed meanwhile simply matches no row. An outage counts and logs its
  // fixed result like any other, but a page classified before keeps what it holds:
  // otherwise one quota outage turns the whole network into "Other".
  const bool stored =
      analysis.noUsableAnswer
          ? dbGlobal
                ->exec(sql::kUpdateClassificationAfterOutage,
                       {result.Category, result.Summary, result.Status, job.URL, coreService})
                .ok()
          : dbGlobal
                ->exec(sql::kUpdateClassification,
                       {result.Category, result.Summary, result.Status, job.URL})
                .ok();
  if (stored) search::pageChanged(job.URL);
}

}  // namespace

bool isCoreService(const std::string& hostname) {
  const auto live = cfg.read();
  if (!live->CoreServices) return false;
  for (const std::string& entry : *live->CoreServices)
    if (entry == hostname) return true;
  return false;
}

void processAIJob(AIClient& client, const std::function<void()>& pause) {
  AIJob job = aiQueue.take();
  PendingGuard pending(aiPending);
  // After a stop the queue drains at full speed: no call, no count, no rest.
  if (stopRequested.load() != 0) return;
  classifyJob(job, client);
  pause();
}

void aiWorker() {
  for (;;) {
    try {
      processAIJob(aiClient, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    } catch (const std::exception& e) {
      logMsg("[❌ AI ERROR] %s", e.what());
    }
  }
}
