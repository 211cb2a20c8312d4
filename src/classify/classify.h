// AI classification: the client of the AI provider and the classification workers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One page's classification. The fixed results use the same record.
struct AIAnalysis {
  std::string Category;
  std::string Summary;
  std::string Status;
};

// Where the provider's accounts live; an account's path follows it.
inline constexpr const char* kAIProviderBase = "https://api.cloudflare.com/client/v4/accounts/";
inline constexpr std::chrono::milliseconds kAIExchangeLimit{30000};

// HTTPS client for the provider, shared by all workers. Server certificates are
// checked against the system's CA store, one exchange (connect, request, reply)
// gets the time limit, redirects are followed as a browser would, no cookies are kept.
// Each caller borrows an idle connection handle of its own, so open connections are
// reused without two threads ever sharing one.
class AIClient {
 public:
  // `caFile` replaces the system store when not empty (the tests' own CA).
  explicit AIClient(std::string base = kAIProviderBase, std::string caFile = "",
                    std::chrono::milliseconds limit = kAIExchangeLimit);
  ~AIClient();
  AIClient(const AIClient&) = delete;
  AIClient& operator=(const AIClient&) = delete;

  struct Reply {
    bool sent = false;  // false: the request could not be built or the exchange failed
    long status = 0;
    bool timedOut = false;  // not sent because the exchange reached the time limit
    // Read only when the status is 200, or its first 16 KiB for a 429 when
    // `keepLimitReply` asks for the reason.
    std::string body;
  };

  // POSTs `body` as JSON to the account's model. The token goes only into the header.
  Reply post(const std::string& accountID, const std::string& model, const std::string& token,
             const std::string& body, bool keepLimitReply = false);

 private:
  struct Handle;
  std::unique_ptr<Handle> borrow();
  void giveBack(std::unique_ptr<Handle> handle);

  const std::string base_;
  const std::string caFile_;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

extern AIClient aiClient;

// Asks the configured accounts in turn for the page's category, summary and status.
// Never fails: too little content, no usable answer or a stop give a fixed result.
AIAnalysis getDeepAnalysis(const std::string& targetURL, const std::string& title,
                           const std::string& metaDesc, const std::string& body,
                           AIClient& client = aiClient);

// getDeepAnalysis, telling apart the fixed result of an outage (no usable answer from
// any account, no account, or a stop), which must not replace a page's earlier
// classification.
struct DeepAnalysis {
  AIAnalysis result;
  bool noUsableAnswer = false;
  // Of the request that got the usable answer (see requestFingerprints); empty for a
  // fixed result.
  std::string fingerprint;
  size_t requests = 0;  // requests sent for it
};
DeepAnalysis analysePage(const std::string& targetURL, const std::string& title,
                         const std::string& metaDesc, const std::string& body,
                         AIClient& client = aiClient);

// What a request for this page would be known by: a digest of exactly what the
// provider is sent (the page's URL, title, meta description and preview, the system
// prompt in force, the model), one for each model of the configured accounts.
std::vector<std::string> requestFingerprints(const std::string& targetURL, const std::string& title,
                                             const std::string& metaDesc, const std::string& body);

// Forgets the accounts passed over after a 429 (a test starts each case afresh).
void forgetAccountSkips();

// The analysis carried by the body of a provider's 200 reply, or nothing when it
// holds no usable one. An empty category becomes "Other".
std::optional<AIAnalysis> analysisFromReply(const std::string& replyBody);

// True when `hostname` equals an entry of core_services byte for byte.
bool isCoreService(const std::string& hostname);

// Takes one job off aiQueue (waiting while it is empty) and handles it to the end:
// dropped when a stop is requested, else classified, counted, logged, written and
// followed by `pause`. aiPending is lowered once, after the pause.
void processAIJob(AIClient& client, const std::function<void()>& pause);

// One step of a classification worker. With reuse_classifications off it is
// processAIJob. With it on, the jobs of aiQueue are sorted first, without a request:
// a page whose request would be the one that got its last usable answer, younger than
// reclassify_after_days, keeps its classification (counted, no line, no pause); the
// others wait, pages never classified before ahead of pages that changed, and a step
// that finds aiQueue empty sends the first of them. `idleWait` bounds how long a step
// waits for a job when there is nothing to do.
void classifyStep(AIClient& client, const std::function<void()>& pause,
                  std::chrono::milliseconds idleWait);

// Body of one classification worker task: handles jobs forever, one per second at most.
[[noreturn]] void aiWorker();
