// The cycle history: when the watchdog ends a cycle, its figures become one row of
// scan_cycles, so the last cycles can be seen after new ones have started and after a
// restart (the in-memory figures start again from zero).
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

}  // namespace

void recordCycle(bool complete) {
  const metrics::CycleFigures f = metrics::cycleEnded(complete);
  if (cfg.read()->ReuseClassifications.value_or(false))
    logMsg(
        "[🤖 AI-TAG] %lld classifications reused: their pages are unchanged since their last "
        "answer.",
        static_cast<long long>(f.reused));
  nlohmann::ordered_json categories = nlohmann::ordered_json::object();
  for (const auto& [name, count] : f.categories) categories[name] = count;

  if (!dbGlobal) return;  // tests that run cycles without a database
  const Result<void> saved = dbGlobal->exec(
      sql::kInsertScanCycle,
      {decimal(f.started), decimal(f.ended), complete ? "complete" : "aborted",
       decimal(f.durationSeconds), f.active, f.dead, f.skipped, f.media, f.linksDropped,
       f.classified, f.providerFailures, f.zones, f.hosts, encodeCompact(categories)});
  if (!saved) logMsg("[❌ DB ERROR] Scan cycle history not saved: %s", saved.error().c_str());
}
