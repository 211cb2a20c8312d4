// getDeepAnalysis: one page, the configured accounts in turn, the first usable answer.
//
// The model is asked for a bare JSON object but often wraps it in prose, so the
// answer is cut from its first "{" to its last "}" before it is decoded. Every
// failure with one account leads to the next; none is reported, only counted
// for the metrics by the account's position (never its id or token).
#include <array>
#include <optional>
#include <string_view>

#include "classify/classify.h"
#include "core/config.h"
#include "core/json.h"
#include "core/metrics.h"
#include "core/run_state.h"
#include "core/text.h"

namespace {

const AIAnalysis kTooLittleContent{"Other", "Insufficient content.", "Active"};
const AIAnalysis kClassificationFailed{"Other", "AI Classification Failed", "Active"};
constexpr const char* kFallbackPrompt = "You are an OVRA web classifier. Return ONLY JSON.";
constexpr size_t kMinPreviewBytes = 30;
// The title, description and preview sent are at most this many code points each, so
// a page's request stays a few kilobytes whatever the page holds.
constexpr size_t kMaxFieldCodePoints = 400;

// The first kMaxFieldCodePoints code points of `text` (UTF-8; stray bytes count as
// one each and are cleaned when the body is written).
std::string_view firstCodePoints(std::string_view text) {
  size_t pos = 0;
  for (size_t count = 0; count < kMaxFieldCodePoints && pos < text.size(); ++count) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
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

// `position` is the account's place in the list, by which the metrics know it.
std::optional<AIAnalysis> askAccount(AIClient& client, size_t position, const CFCredential& account,
                                     const std::string& body) {
  using metrics::ProviderOutcome;
  AIClient::Reply reply = client.post(account.AccountID, account.Model, account.APIToken, body);
  std::optional<AIAnalysis> analysis;
  if (reply.sent && reply.status == 200) analysis = analysisFromReply(reply.body);
  metrics::countProviderCall(position, !reply.sent           ? ProviderOutcome::NotSent
                                       : reply.status != 200 ? ProviderOutcome::HttpError
                                       : !analysis           ? ProviderOutcome::Unusable
                                                             : ProviderOutcome::Answered);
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
  if (tooLittleContent(title, body)) return {kTooLittleContent};

  std::string prompt;
  std::vector<CFCredential> accounts;
  {
    const auto live = cfg.read();
    prompt = live->AIPrompt;
    if (live->CFCredentials) accounts = *live->CFCredentials;
  }
  if (prompt.empty()) prompt = kFallbackPrompt;

  std::string userMessage = "URL: " + targetURL + "\nTitle: ";
  userMessage.append(firstCodePoints(title)).append("\nMeta: ");
  userMessage.append(firstCodePoints(metaDesc)).append("\nContent: ");
  userMessage.append(firstCodePoints(body));
  const std::string request = requestBody(prompt, userMessage);

  for (size_t i = 0; i < accounts.size(); ++i) {
    if (stopRequested.load() == 1) break;
    if (std::optional<AIAnalysis> analysis = askAccount(client, i, accounts[i], request))
      return {*analysis};
  }
  return {kClassificationFailed, true};
}
