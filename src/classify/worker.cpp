// The classification workers: each job is classified, possibly overridden as a core
// service, counted, logged and written, then the worker rests a second so that four
// workers never ask the provider more than four times a second. The watchdog waits
// for aiPending to reach zero, so every job lowers it exactly once, after the rest.
// When no account gave a usable answer, a page that holds an earlier classification
// keeps its category and summary.
//
// With reuse_classifications on, each job is sorted as soon as it is taken: a page
// whose request is exactly the one that got its last usable answer keeps what it holds;
// the rest wait in two lists, pages never classified before ahead of pages that
// changed, each with its pending count. Sorting costs one query, so the workers keep
// aiQueue short and a new host's pages reach the provider in the first minutes of a
// cycle instead of behind every changed page.
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "classify/classify.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/pending.h"
#include "core/run_state.h"
#include "core/text.h"
#include "core/url.h"
#include "search/search.h"
#include "store/store.h"

namespace {

constexpr size_t kHostColumn = 25;
// A worker that has sorted this many jobs in a row sends one that waits, so a crawl
// that fills aiQueue faster than it is sorted never holds the provider back.
constexpr int kSortedInARow = 100;
constexpr int64_t kMaxReclassifyDays = 100000;

struct Waiting {
  AIJob job;
  PendingGuard pending;
};

// The jobs sorted but not yet sent.
class WaitingJobs {
 public:
  void add(Waiting waiting, bool firstTime) {
    std::lock_guard lock(mu_);
    (firstTime ? first_ : changed_).push_back(std::move(waiting));
    metrics::setFirstClassificationsWaiting(static_cast<int64_t>(first_.size()));
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return first_.size() + changed_.size();
  }

  std::optional<Waiting> take() {
    std::lock_guard lock(mu_);
    auto& from = first_.empty() ? changed_ : first_;
    if (from.empty()) return std::nullopt;
    Waiting next = std::move(from.front());
    from.pop_front();
    metrics::setFirstClassificationsWaiting(static_cast<int64_t>(first_.size()));
    return next;
  }

 private:
  std::mutex mu_;
  std::deque<Waiting> first_, changed_;
};

WaitingJobs waitingJobs;

struct ReuseSettings {
  bool on = false;
  int64_t days = kDefaultReclassifyAfterDays;
};

ReuseSettings reuseSettings() {
  const auto live = cfg.read();
  return {live->ReuseClassifications.value_or(false),
          std::clamp<int64_t>(live->ReclassifyAfterDays.value_or(kDefaultReclassifyAfterDays), 0,
                              kMaxReclassifyDays)};
}

// The form core_services entries are compared with: no port, no brackets, no
// trailing dot, lower case.
std::string coreServiceKey(const Url& url) {
  return hostKey(url.hostname());
}

// Pads to `width` characters (not bytes, so Greek and other non-ASCII host names
// line up too); a longer text is never cut.
std::string padRight(std::string text, size_t width) {
  const size_t characters = codePoints(text);
  if (characters < width) text.append(width - characters, ' ');
  return text;
}

bool isCoreServiceURL(const std::string& address) {
  const auto url = parseUrl(address);
  return url && isCoreService(coreServiceKey(*url));
}

// Classifies the job; the number of requests it took.
size_t classifyJob(const AIJob& job, AIClient& client, bool remember) {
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
  if (stored && remember && !analysis.fingerprint.empty())
    (void)dbGlobal->exec(sql::kRememberClassification, {job.URL, analysis.fingerprint});
  return analysis.requests;
}

enum class Sorted { Keep, FirstTime, Changed };

bool fromAnAnswer(const std::optional<std::string>& category,
                  const std::optional<std::string>& summary) {
  return category && summary != "AI Classification Failed" && summary != "Insufficient content.";
}

// Keeps the page's classification: counted as it stands (a core service as "Core
// Services", written only when the page does not hold it yet), no request, no line.
void keepClassification(const AIJob& job, const Row& held) {
  std::string category = held[0].value_or("");
  if (isCoreServiceURL(job.URL) && category != "Core Services") {
    category = "Core Services";
    if (dbGlobal
            ->exec(sql::kUpdateClassification,
                   {category, held[1].value_or(""), held[2].value_or(""), job.URL})
            .ok())
      search::pageChanged(job.URL);
  }
  globalStats.Update(category);
  metrics::countClassificationReused();
}

// Sorts a job by what its page holds. A page the query cannot tell about is sent as
// a new one would be.
Sorted sortJob(const AIJob& job, int64_t days) {
  const auto rows = dbGlobal->query(sql::kSelectClassificationMemory, {job.URL, days});
  if (!rows || rows->empty()) return Sorted::FirstTime;
  const Row& held = (*rows)[0];
  if (!fromAnAnswer(held[0], held[1])) return Sorted::FirstTime;
  if (held[3] && held[4] == "t") {
    const auto asked = requestFingerprints(job.URL, job.Title, job.MetaDesc, job.Preview);
    if (std::find(asked.begin(), asked.end(), *held[3]) != asked.end()) {
      keepClassification(job, held);
      return Sorted::Keep;
    }
  }
  return Sorted::Changed;
}

void sendWaiting(Waiting waiting, AIClient& client, const std::function<void()>& pause) {
  if (stopRequested.load() != 0) return;
  // A request's rest is the provider's rate; a page that needed none goes straight on.
  if (classifyJob(waiting.job, client, true) > 0) pause();
}

void sortTaken(AIJob job, AIClient& client, const std::function<void()>& pause, int64_t days) {
  PendingGuard pending(aiPending);
  if (stopRequested.load() != 0) return;
  const Sorted sorted = sortJob(job, days);
  if (sorted == Sorted::Keep) return;
  waitingJobs.add({std::move(job), std::move(pending)}, sorted == Sorted::FirstTime);
  // With nothing left to sort, a new page goes out at once, in its turn.
  if (sorted == Sorted::FirstTime && aiQueue.size() == 0)
    if (auto waiting = waitingJobs.take()) sendWaiting(std::move(*waiting), client, pause);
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
  classifyJob(job, client, false);
  pause();
}

void classifyStep(AIClient& client, const std::function<void()>& pause,
                  std::chrono::milliseconds idleWait) {
  thread_local int sortedInARow = 0;
  const ReuseSettings reuse = reuseSettings();
  if (!reuse.on) {
    // Jobs sorted before the key was turned off still go out.
    if (auto waiting = waitingJobs.take()) {
      sendWaiting(std::move(*waiting), client, pause);
      return;
    }
    processAIJob(client, pause);
    return;
  }
  // The waiting lists hold no more than aiQueue would: past that the crawl waits on
  // aiQueue again, as it does without reuse.
  if (sortedInARow < kSortedInARow && waitingJobs.size() < kAIQueueCapacity) {
    if (auto job = aiQueue.takeFor(std::chrono::milliseconds(0))) {
      ++sortedInARow;
      sortTaken(std::move(*job), client, pause, reuse.days);
      return;
    }
  }
  sortedInARow = 0;
  if (auto waiting = waitingJobs.take()) {
    sendWaiting(std::move(*waiting), client, pause);
    return;
  }
  if (auto job = aiQueue.takeFor(idleWait)) sortTaken(std::move(*job), client, pause, reuse.days);
}

void aiWorker() {
  const auto rest = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  for (;;) {
    try {
      classifyStep(aiClient, rest, std::chrono::milliseconds(200));
    } catch (const std::exception& e) {
      logMsg("[❌ AI ERROR] %s", e.what());
    }
  }
}
