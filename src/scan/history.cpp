// The cycle history: when the watchdog ends a cycle, its figures become one row of
// scan_cycles, so the last cycles can be seen after new ones have started and after a
// restart (the in-memory figures start again from zero). A complete cycle is also
// recorded in the network's history, host by host, and the history's old rows are
// removed once the cycle is over.
#include <algorithm>
#include <cstdio>

#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/run_state.h"
#include "scan/scan.h"
#include "store/store.h"

namespace {

std::string decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// history_days, held within 1 day and kMaxHistoryDays.
int64_t historyDays() {
  return std::clamp<int64_t>(cfg.read()->HistoryDays.value_or(kDefaultHistoryDays), 1,
                             kMaxHistoryDays);
}

}  // namespace

bool recordCycle(bool complete) {
  const metrics::CycleFigures f = metrics::cycleEnded(complete);
  if (cfg.read()->ReuseClassifications.value_or(false))
    logMsg(
        "[🤖 AI-TAG] %lld classifications reused: their pages are unchanged since their last "
        "answer.",
        static_cast<long long>(f.reused));
  nlohmann::ordered_json categories = nlohmann::ordered_json::object();
  for (const auto& [name, count] : f.categories) categories[name] = count;

  if (!dbGlobal) return false;  // tests that run cycles without a database
  const Result<void> saved = dbGlobal->exec(
      sql::kInsertScanCycle,
      {decimal(f.started), decimal(f.ended), complete ? "complete" : "aborted",
       decimal(f.durationSeconds), f.active, f.dead, f.skipped, f.media, f.linksDropped,
       f.classified, f.providerFailures, f.zones, f.hosts, encodeCompact(categories)});
  if (!saved) {
    logMsg("[❌ DB ERROR] Scan cycle history not saved: %s", saved.error().c_str());
    return false;
  }
  return complete && recordHostHistory(f.started);
}

bool recordHostHistory(double started) {
  if (!dbGlobal) return false;
  auto rows = dbGlobal->query(sql::kRecordHostHistory, {decimal(started), historyDays()});
  if (!rows) {
    logMsg("[❌ DB ERROR] Network history not saved: %s", rows.error().c_str());
    return false;
  }
  if (rows->size() != 1 || (*rows)[0].size() != 3) return false;
  auto count = [&](size_t i) { return std::stoll((*rows)[0][i].value_or("0")); };
  metrics::setHostChanges(count(0), count(1), count(2));
  return true;
}

int64_t pruneHostHistory() {
  if (!dbGlobal) return 0;
  const int64_t days = historyDays();
  int64_t removed = 0;
  for (;;) {
    auto rows = dbGlobal->query(sql::kPruneHostHistory, {days, kHistoryPruneBatch});
    if (!rows) {
      logMsg("[❌ DB ERROR] Old network history not removed: %s", rows.error().c_str());
      break;
    }
    const int64_t batch =
        rows->empty() || (*rows)[0].empty() ? 0 : std::stoll((*rows)[0][0].value_or("0"));
    removed += batch;
    if (batch < kHistoryPruneBatch) break;
  }
  return removed;
}
