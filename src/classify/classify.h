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
    std::string body;  // read only when the status is 200
  };

  // POSTs `body` as JSON to the account's model. The token goes only into the header.
  Reply post(const std::string& accountID, const std::string& model, const std::string& token,
             const std::string& body);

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
};
DeepAnalysis analysePage(const std::string& targetURL, const std::string& title,
                         const std::string& metaDesc, const std::string& body,
                         AIClient& client = aiClient);

// The analysis carried by the body of a provider's 200 reply, or nothing when it
// holds no usable one. An empty category becomes "Other".
std::optional<AIAnalysis> analysisFromReply(const std::string& replyBody);

// True when `hostname` equals an entry of core_services byte for byte.
bool isCoreService(const std::string& hostname);

// Takes one job off aiQueue (waiting while it is empty) and handles it to the end:
// dropped when a stop is requested, else classified, counted, logged, written and
// followed by `pause`. aiPending is lowered once, after the pause.
void processAIJob(AIClient& client, const std::function<void()>& pause);

// Body of one classification worker task: handles jobs forever, one per second at most.
[[noreturn]] void aiWorker();
