#include "core/metrics.h"
#include "core/run_state.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

namespace metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

constexpr std::array kPageOutcomes = {"alive",        "dead",          "http_error",
                                      "skipped_type", "skipped_empty", "skipped_pattern"};
constexpr std::array kProviderOutcomes = {"answered", "http_error", "unusable", "not_sent",
                                          "timed_out"};
constexpr std::array kAccountSkips = {"daily_limit", "capacity"};
constexpr std::array kDatabaseErrors = {"connect", "connection_lost", "statement"};
constexpr std::array kHarvestOutcomes = {"harvested", "already_harvested", "stopped",
                                         "database_error"};
constexpr std::array kTransferOutcomes = {"complete", "error", "not_started", "abandoned",
                                          "limited"};

// Adds one counter per label value and keeps its address at the same index. The family owns the
// counters, so the pointers stay valid as long as the registry does. Adding them up front also
// makes each outcome appear as 0 before it first happens.
template <size_t N>
std::array<Counter*, N> counters(Family<Counter>& family, const char* label,
                                 const std::array<const char*, N>& values) {
  std::array<Counter*, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = &family.Add({{label, values[i]}});
  return out;
}

// Everything is created once, so counting never adds to a family on a hot path.
struct Metrics {
  // Members are initialised in declaration order, so the registry must stay first, and each family
  // must stay above the counters taken from it.
  prometheus::Registry registry;
  Family<Counter>& pagesFamily =
      BuildCounter()
          .Name("zevodavu_crawl_pages_total")
          .Help("Crawl jobs that passed the cycle's de-duplication, by how they ended")
          .Register(registry);
  Family<Counter>& providerFamily = BuildCounter()
                                        .Name("zevodavu_provider_requests_total")
                                        .Help(
                                            "Requests to the AI provider, by account position in "
                                            "cf_credentials (0 first) and outcome")
                                        .Register(registry);
  Family<Counter>& databaseFamily = BuildCounter()
                                        .Name("zevodavu_database_errors_total")
                                        .Help("Database statements that failed, by what failed")
                                        .Register(registry);
  Family<Counter>& harvestFamily = BuildCounter()
                                       .Name("zevodavu_zone_harvests_total")
                                       .Help("Zone harvests, by how they ended before the transfer")
                                       .Register(registry);
  Family<Counter>& transferFamily = BuildCounter()
                                        .Name("zevodavu_zone_transfers_total")
                                        .Help("Zone transfers (AXFR), by how they ended")
                                        .Register(registry);
  Family<Counter>& cyclesFamily = BuildCounter()
                                      .Name("zevodavu_cycles_total")
                                      .Help("Scan cycles ended, by outcome")
                                      .Register(registry);

  std::array<Counter*, kPageOutcomes.size()> pages =
      counters(pagesFamily, "outcome", kPageOutcomes);
  std::array<Counter*, kDatabaseErrors.size()> database =
      counters(databaseFamily, "kind", kDatabaseErrors);
  std::array<Counter*, kHarvestOutcomes.size()> harvests =
      counters(harvestFamily, "outcome", kHarvestOutcomes);
  std::array<Counter*, kTransferOutcomes.size()> transfers =
      counters(transferFamily, "outcome", kTransferOutcomes);
  Counter& cyclesComplete = cyclesFamily.Add({{"outcome", "complete"}});
  Counter& cyclesAborted = cyclesFamily.Add({{"outcome", "aborted"}});
  Counter& linksDropped = BuildCounter()
                              .Name("zevodavu_links_dropped_total")
                              .Help("Link jobs dropped because the crawl queue was full")
                              .Register(registry)
                              .Add({});

  Counter& classificationsReused =
      BuildCounter()
          .Name("zevodavu_classifications_reused_total")
          .Help("Pages that kept the classification of their last usable answer, without a request")
          .Register(registry)
          .Add({});
  Gauge& firstWaiting = BuildGauge()
                            .Name("zevodavu_classifications_first_waiting")
                            .Help("Pages never classified before that wait for the provider")
                            .Register(registry)
                            .Add({});
  Family<Counter>& accountSkipFamily =
      BuildCounter()
          .Name("zevodavu_provider_account_skips_total")
          .Help("Accounts passed over after a 429, by account position and reason")
          .Register(registry);
  Gauge& accountsSkipped = BuildGauge()
                               .Name("zevodavu_provider_accounts_skipped")
                               .Help("Accounts passed over now after a 429")
                               .Register(registry)
                               .Add({});

  Gauge& lastDuration = BuildGauge()
                            .Name("zevodavu_last_cycle_duration_seconds")
                            .Help("Duration of the last scan cycle that ended, complete or aborted")
                            .Register(registry)
                            .Add({});
  Gauge& lastEnd =
      BuildGauge()
          .Name("zevodavu_last_cycle_end_timestamp_seconds")
          .Help("When the last scan cycle ended, complete or aborted (0: none since the start)")
          .Register(registry)
          .Add({});
  Gauge& lastCompleteEnd =
      BuildGauge()
          .Name("zevodavu_last_complete_cycle_end_timestamp_seconds")
          .Help("When the last complete scan cycle ended (0: none since the start)")
          .Register(registry)
          .Add({});

  Family<Gauge>& historyFamily =
      BuildGauge()
          .Name("zevodavu_last_cycle_hosts")
          .Help(
              "Hosts of the last recorded cycle that were new, stopped answering (gone) or "
              "answer again (back)")
          .Register(registry);
  Gauge& hostsNew = historyFamily.Add({{"change", "new"}});
  Gauge& hostsGone = historyFamily.Add({{"change", "gone"}});
  Gauge& hostsBack = historyFamily.Add({{"change", "back"}});

  // The running cycle: set by its start, read by its end.
  std::atomic<int64_t> startedWallNs{0};
  std::atomic<int64_t> startedSteadyNs{0};
  std::atomic<int64_t> cycleProviderFailures{0};
  std::atomic<int64_t> cycleReused{0};
};

// Never destroyed: detached tasks may still count while the process exits.
Metrics& the() {
  // Initialisation of a function static is thread-safe, so tasks that count for the first time
  // together still share one object.
  static Metrics* m = new Metrics;
  return *m;
}

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

void countPage(PageOutcome outcome) {
  switch (outcome) {
    case PageOutcome::Alive:
      sitesActive.fetch_add(1);
      break;
    case PageOutcome::Dead:
    case PageOutcome::HttpError:
      sitesOffline.fetch_add(1);
      break;
    case PageOutcome::SkippedType:
    case PageOutcome::SkippedEmpty:
    case PageOutcome::SkippedPattern:
      sitesSkipped.fetch_add(1);
      break;
  }
  the().pages[static_cast<size_t>(outcome)]->Increment();
}

void countProviderCall(size_t account, ProviderOutcome outcome) {
  Metrics& m = the();
  // Account positions are known only at the call, so these counters can't be made in advance. Add
  // returns the existing counter when the labels are already present: a second NotSent for account
  // 1 raises the same {account="1", outcome="not_sent"} series.
  m.providerFamily
      .Add({{"account", std::to_string(account)},
            {"outcome", kProviderOutcomes[static_cast<size_t>(outcome)]}})
      .Increment();
  // Keeps a per-cycle tally across all accounts, beside the counters that never reset. Relaxed
  // order is enough, since no other data is published through this number.
  if (outcome != ProviderOutcome::Answered)
    m.cycleProviderFailures.fetch_add(1, std::memory_order_relaxed);
}

void countDatabaseError(DatabaseError kind) {
  the().database[static_cast<size_t>(kind)]->Increment();
}
void countHarvest(HarvestOutcome outcome) {
  the().harvests[static_cast<size_t>(outcome)]->Increment();
}
void countTransfer(TransferOutcome outcome) {
  the().transfers[static_cast<size_t>(outcome)]->Increment();
}
bool countLinkDropped() {
  the().linksDropped.Increment();
  return linksDropped.fetch_add(1) == 0;
}

void countClassificationReused() {
  Metrics& m = the();
  m.classificationsReused.Increment();
  m.cycleReused.fetch_add(1, std::memory_order_relaxed);
}
void setFirstClassificationsWaiting(int64_t pages) {
  the().firstWaiting.Set(static_cast<double>(pages));
}
void countAccountSkip(size_t account, AccountSkip why) {
  the()
      .accountSkipFamily
      .Add({{"account", std::to_string(account)},
            {"reason", kAccountSkips[static_cast<size_t>(why)]}})
      .Increment();
}
void setAccountsSkipped(int64_t skipped) {
  the().accountsSkipped.Set(static_cast<double>(skipped));
}

void cycleStarted() {
  Metrics& m = the();
  m.cycleProviderFailures.store(0, std::memory_order_relaxed);
  m.cycleReused.store(0, std::memory_order_relaxed);
  m.startedSteadyNs.store(steadyNs());
  m.startedWallNs.store(wallNs());
}

CycleFigures cycleEnded(bool complete) {
  Metrics& m = the();
  const int64_t endWall = wallNs(), endSteady = steadyNs();
  int64_t startWall = m.startedWallNs.load(), startSteady = m.startedSteadyNs.load();
  if (startWall == 0) {  // no start seen by this process: an empty span at the end
    startWall = endWall;
    startSteady = endSteady;
  }

  CycleFigures f;
  f.started = static_cast<double>(startWall) / 1e9;
  f.ended = static_cast<double>(endWall) / 1e9;
  f.complete = complete;
  f.durationSeconds = static_cast<double>(endSteady - startSteady) / 1e9;
  f.active = sitesActive.load();
  f.dead = sitesOffline.load();
  f.skipped = sitesSkipped.load();
  f.media = mediaFound.load();
  f.linksDropped = linksDropped.load();
  f.providerFailures = m.cycleProviderFailures.load(std::memory_order_relaxed);
  f.reused = m.cycleReused.load(std::memory_order_relaxed);
  f.zones = static_cast<int64_t>(visitedZones.size());
  f.hosts = static_cast<int64_t>(hostVisitCount.size());
  f.categories = globalStats.snapshot();
  for (const auto& [name, count] : f.categories) f.classified += count;

  (complete ? m.cyclesComplete : m.cyclesAborted).Increment();
  m.lastDuration.Set(f.durationSeconds);
  m.lastEnd.Set(f.ended);
  if (complete) m.lastCompleteEnd.Set(f.ended);
  return f;
}

void setHostChanges(int64_t added, int64_t gone, int64_t back) {
  Metrics& m = the();
  m.hostsNew.Set(static_cast<double>(added));
  m.hostsGone.Set(static_cast<double>(gone));
  m.hostsBack.Set(static_cast<double>(back));
}

prometheus::Registry& registry() {
  return the().registry;
}

}  // namespace metrics
