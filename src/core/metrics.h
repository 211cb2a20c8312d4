// Counters for monitoring, beside the run state: what the daemon has done since it
// started. Unlike the per-cycle figures of the run state they are never reset, so a
// scraper can take rates of them; they start again from zero with the process.
//
// Every count is one atomic add on a counter looked up once (the provider's counters
// are looked up per call, which is a few a second at most). Reading them takes no lock
// that a counting task waits for. The control panel renders the registry together
// with the figures of the run state (see panel's /metrics).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <prometheus/registry.h>

namespace metrics {

// How a crawl job that passed the de-duplication ended.
enum class PageOutcome { Alive, Dead, HttpError, SkippedType, SkippedEmpty, SkippedPattern };
// One request to one provider account.
enum class ProviderOutcome {
  Answered,   // status 200 with a usable analysis
  HttpError,  // any other status
  Unusable,   // status 200 without a usable analysis
  NotSent,    // the request could not be built or the exchange failed
  TimedOut,   // the exchange reached its time limit
};
// Why an account is passed over for a while (only when classifications are reused).
enum class AccountSkip { DailyLimit, Capacity };
// A statement that failed, by what failed.
enum class DatabaseError {
  Connect,         // no connection could be opened
  ConnectionLost,  // the connection broke under the statement
  Statement,       // the server refused the statement
};
// How one zone harvest ended before its transfer.
enum class HarvestOutcome { Harvested, AlreadyHarvested, Stopped, DatabaseError };
// How one zone transfer ended (Limited: cut at the record limit of one transfer).
enum class TransferOutcome { Complete, Error, NotStarted, Abandoned, Limited };

// Counts a crawl job's outcome in the cycle's figures of the run state (sitesActive,
// sitesOffline or sitesSkipped) and in the counter of /metrics, in one call.
void countPage(PageOutcome outcome);
// `account` is the account's position in cf_credentials (0 for the first).
void countProviderCall(size_t account, ProviderOutcome outcome);
void countDatabaseError(DatabaseError kind);
void countHarvest(HarvestOutcome outcome);
void countTransfer(TransferOutcome outcome);
// A link dropped at a full crawl queue, in the cycle's linksDropped and in the counter
// of /metrics; true for the cycle's first drop.
bool countLinkDropped();
// A page whose classification was kept from its last usable answer, without a request.
void countClassificationReused();
// Pages known never to have been classified that wait for the provider.
void setFirstClassificationsWaiting(int64_t pages);
// An account that answered 429 starts a skip; `skipped` is how many are skipped now.
void countAccountSkip(size_t account, AccountSkip why);
void setAccountsSkipped(int64_t skipped);

// The figures of one cycle as the cycle history keeps them.
struct CycleFigures {
  double started = 0;  // seconds since the epoch (wall clock)
  double ended = 0;
  bool complete = false;
  double durationSeconds = 0;  // measured on the monotonic clock
  int64_t active = 0, dead = 0, skipped = 0, media = 0;
  int64_t linksDropped = 0, classified = 0, providerFailures = 0;
  int64_t reused = 0;  // classifications kept from an earlier answer, without a request
  int64_t zones = 0, hosts = 0;
  std::map<std::string, int64_t> categories;
};

// Called by the start of a cycle, with the per-cycle state reset.
void cycleStarted();
// Called by the end of a cycle: takes the cycle's figures from the run state and
// sets the last-cycle gauges. Takes the lock of globalStats briefly.
CycleFigures cycleEnded(bool complete);

// The hosts new, gone and back in the last cycle the network's history recorded.
void setHostChanges(int64_t added, int64_t gone, int64_t back);

// The counters and gauges above, for the panel to collect.
prometheus::Registry& registry();

}  // namespace metrics
