// getDeepAnalysis: one page, the configured accounts in turn, the first usable answer.
//
// The model is asked for a bare JSON object but often wraps it in prose, so the
// answer is cut from its first "{" to its last "}" before it is decoded. Every
// failure with one account leads to the next; none is reported, only counted
// for the metrics by the account's position (never its id or token).
//
// While classifications are reused, an account that answers 429 is passed over for a
// while: until the next UTC midnight when the provider says its daily allocation is
// spent (error code 3036), for a minute for any other 429 (the provider's capacity).
// Without reuse every account is tried for every page, as always.
#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "classify/classify.h"
#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/run_state.h"
#include "core/text.h"

namespace {

const AIAnalysis kTooLittleContent{"Other", "Insufficient content.", "Active"};
const AIAnalysis kClassificationFailed{"Other", "AI Classification Failed", "Active"};
constexpr const char* kFallbackPrompt = "You are an OVRA web classifier. Return ONLY JSON.";
constexpr size_t kMinPreviewBytes = 30;
constexpr int kDailyLimitCode = 3036;
constexpr std::chrono::minutes kCapacitySkip{1};

using SteadyClock = std::chrono::steady_clock;

// The accounts passed over after a 429, by account id and model.
class AccountSkips {
 public:
  bool skipped(const CFCredential& account) {
    std::lock_guard lock(mu_);
    const auto now = SteadyClock::now();
    std::erase_if(until_, [&](const auto& entry) { return entry.second <= now; });
    metrics::setAccountsSkipped(static_cast<int64_t>(until_.size()));
    return until_.contains(key(account));
  }

  // False when another worker has just begun the same skip: it says so already.
  bool skip(const CFCredential& account, SteadyClock::duration span) {
    std::lock_guard lock(mu_);
    const auto now = SteadyClock::now();
    auto [entry, added] = until_.try_emplace(key(account), now + span);
    const bool begun = added || entry->second <= now;
    entry->second = now + span;
    metrics::setAccountsSkipped(static_cast<int64_t>(until_.size()));
    return begun;
  }

  void clear() {
    std::lock_guard lock(mu_);
    until_.clear();
    metrics::setAccountsSkipped(0);
  }

 private:
  static std::string key(const CFCredential& account) {
    return account.AccountID + '\n' + account.Model;
  }
  std::mutex mu_;
  std::map<std::string, SteadyClock::time_point> until_;
};

AccountSkips& accountSkips() {
  static AccountSkips skips;
  return skips;
}

// True when a 429's body says the account's daily allocation is spent: an entry of
// `errors` with code 3036.
bool dailyLimitReached(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto errors = parsed.find("errors");
  if (errors == parsed.end() || !errors->is_array()) return false;
  for (const auto& error : *errors)
    if (error.is_object() && error.contains("code") && error["code"].is_number_integer() &&
        error["code"].get<int64_t>() == kDailyLimitCode)
      return true;
  return false;
}

std::chrono::seconds untilUtcMidnight() {
  const std::time_t now = std::time(nullptr);
  return std::chrono::seconds(86400 - now % 86400);
}

void skipAccount(size_t position, const CFCredential& account, const std::string& replyBody) {
  const std::string name =
      account.Comment.empty() ? "#" + std::to_string(position) : account.Comment;
  if (dailyLimitReached(replyBody)) {
    if (!accountSkips().skip(account, untilUtcMidnight())) return;
    metrics::countAccountSkip(position, metrics::AccountSkip::DailyLimit);
    logMsg(
        "[⚠️ AI] Provider account %s has spent its daily allocation (429, code 3036): "
        "skipped until 00:00 UTC.",
        name.c_str());
  } else {
    if (!accountSkips().skip(account, kCapacitySkip)) return;
    metrics::countAccountSkip(position, metrics::AccountSkip::Capacity);
    logMsg("[⚠️ AI] Provider account %s answered 429: skipped for a minute.", name.c_str());
  }
}

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// What the provider is asked: the model and the request body, which holds the page's
// URL, title, meta description and preview and the system prompt in force.
std::string fingerprintOf(const std::string& model, const std::string& request) {
  std::string asked = model;
  asked += '\0';
  asked += request;
  std::array<unsigned char, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, asked.data(), asked.size(), digest.data());
  return hex(digest.data(), digest.size());
}

// The title, description and preview sent are at most this many code points each, so
// a page's request stays a few kilobytes whatever the page holds.
constexpr size_t kMaxFieldCodePoints = 400;

// The first kMaxFieldCodePoints code points of `text` (UTF-8; stray bytes count as
// one each and are cleaned when the body is written).
std::string_view fieldText(std::string_view text) {
  return firstCodePoints(text, kMaxFieldCodePoints);
}

bool tooLittleContent(const std::string& title, const std::string& preview) {
  return trimSpace(preview).size() < kMinPreviewBytes && trimSpace(title).empty();
}

// The chat request, serialised once and sent unchanged to every account.
std::string requestBody(const std::string& prompt, const std::string& userMessage) {
  nlohmann::ordered_json body = {{"messages",
                                  {{{"content", toValidUTF8(prompt)}, {"role", "system"}},
                                   {{"content", toValidUTF8(userMessage)}, {"role", "user"}}}}};
  return encodeCompact(body);
}

// The `response` text inside `result` of the reply's first JSON value; empty when
// the reply does not hold one.
std::string responseText(const std::string& reply) {
  using namespace jsondecode;
  std::string response;
  Errors ignored;
  auto parsed = parseFirstValue(reply);
  if (!parsed) return response;
  decodeObject(*parsed, "", ignored,
               {{"result", [&](const Json& result, const std::string& path) {
                   decodeObject(result, path, ignored,
                                {{"response", [&](const Json& v, const std::string& p) {
                                    decodeText(v, response, p, ignored);
                                  }}});
                 }}});
  return response;
}

// From the first "{" to the last "}" when both are there in that order, else all.
std::string_view jsonCut(std::string_view text) {
  size_t open = text.find('{');
  if (open == std::string_view::npos) return text;
  size_t close = text.rfind('}');
  if (close == std::string_view::npos || close < open) return text;
  return text.substr(open, close - open + 1);
}

// Exactly one JSON value with the fields of AIAnalysis, else nothing.
std::optional<AIAnalysis> decodeAnalysis(std::string_view candidate) {
  using namespace jsondecode;
  auto parsed = parseDocument(candidate);
  if (!parsed) return std::nullopt;
  AIAnalysis analysis;
  Errors errors;
  decodeObject(
      *parsed, "", errors,
      {{"category",
        [&](const Json& v, const std::string& p) { decodeText(v, analysis.Category, p, errors); }},
       {"summary",
        [&](const Json& v, const std::string& p) { decodeText(v, analysis.Summary, p, errors); }},
       {"status",
        [&](const Json& v, const std::string& p) { decodeText(v, analysis.Status, p, errors); }}});
  if (!errors.first.empty()) return std::nullopt;
  return analysis;
}

// The request for one page, with the configuration it was built under.
struct PageRequest {
  std::vector<CFCredential> accounts;
  std::string body;
  bool reuse = false;
};

PageRequest buildRequest(const std::string& targetURL, const std::string& title,
                         const std::string& metaDesc, const std::string& preview) {
  PageRequest request;
  std::string prompt;
  {
    const auto live = cfg.read();
    prompt = live->AIPrompt;
    if (live->CFCredentials) request.accounts = *live->CFCredentials;
    request.reuse = live->ReuseClassifications.value_or(false);
  }
  if (prompt.empty()) prompt = kFallbackPrompt;
  std::string userMessage = "URL: " + targetURL + "\nTitle: ";
  userMessage.append(fieldText(title)).append("\nMeta: ");
  userMessage.append(fieldText(metaDesc)).append("\nContent: ");
  userMessage.append(fieldText(preview));
  request.body = requestBody(prompt, userMessage);
  return request;
}

// `position` is the account's place in the list, by which the metrics know it.
std::optional<AIAnalysis> askAccount(AIClient& client, size_t position, const CFCredential& account,
                                     const PageRequest& request) {
  using metrics::ProviderOutcome;
  AIClient::Reply reply =
      client.post(account.AccountID, account.Model, account.APIToken, request.body, request.reuse);
  std::optional<AIAnalysis> analysis;
  if (reply.sent && reply.status == 200) analysis = analysisFromReply(reply.body);
  metrics::countProviderCall(position, reply.timedOut        ? ProviderOutcome::TimedOut
                                       : !reply.sent         ? ProviderOutcome::NotSent
                                       : reply.status != 200 ? ProviderOutcome::HttpError
                                       : !analysis           ? ProviderOutcome::Unusable
                                                             : ProviderOutcome::Answered);
  if (request.reuse && reply.sent && reply.status == 429)
    skipAccount(position, account, reply.body);
  return analysis;
}

}  // namespace

std::optional<AIAnalysis> analysisFromReply(const std::string& replyBody) {
  std::optional<AIAnalysis> analysis = decodeAnalysis(jsonCut(responseText(replyBody)));
  if (analysis && analysis->Category.empty()) analysis->Category = "Other";
  return analysis;
}

AIAnalysis getDeepAnalysis(const std::string& targetURL, const std::string& title,
                           const std::string& metaDesc, const std::string& body, AIClient& client) {
  return analysePage(targetURL, title, metaDesc, body, client).result;
}

DeepAnalysis analysePage(const std::string& targetURL, const std::string& title,
                         const std::string& metaDesc, const std::string& body, AIClient& client) {
  if (tooLittleContent(title, body)) return {kTooLittleContent, false, {}, 0};

  const PageRequest request = buildRequest(targetURL, title, metaDesc, body);
  size_t requests = 0;
  for (size_t i = 0; i < request.accounts.size(); ++i) {
    if (stopRequested.load() == 1) break;
    const CFCredential& account = request.accounts[i];
    if (request.reuse && accountSkips().skipped(account)) continue;
    ++requests;
    if (std::optional<AIAnalysis> analysis = askAccount(client, i, account, request))
      return {*analysis, false, fingerprintOf(account.Model, request.body), requests};
  }
  return {kClassificationFailed, true, {}, requests};
}

std::vector<std::string> requestFingerprints(const std::string& targetURL, const std::string& title,
                                             const std::string& metaDesc, const std::string& body) {
  const PageRequest request = buildRequest(targetURL, title, metaDesc, body);
  std::vector<std::string> fingerprints;
  for (const CFCredential& account : request.accounts) {
    std::string fingerprint = fingerprintOf(account.Model, request.body);
    if (std::find(fingerprints.begin(), fingerprints.end(), fingerprint) == fingerprints.end())
      fingerprints.push_back(std::move(fingerprint));
  }
  return fingerprints;
}

void forgetAccountSkips() {
  accountSkips().clear();
}
