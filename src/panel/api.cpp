// The control API: an exact-path router and the handlers of its eight routes.
// Beside them sit /metrics (metrics.cpp) and the readers of explore/ (search, hosts,
// the cycle history and the /explore page).
//
// Replies are written byte for byte as clients of the panel expect them: compact JSON
// plus a line feed, labelled text/plain, with <, > and & escaped inside texts.
// Requests that change state are refused when they come from another site (a page
// elsewhere cannot drive the daemon through the operator's browser). Credentials, when
// the access file asks for them, are checked by the server before a request gets here.
#include "panel/api.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/clock.h"
#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/tasks.h"
#include "core/text.h"
#include "explore/explore.h"
#include "panel/access.h"
#include "panel/panel.h"
#include "scan/scan.h"

namespace panel {

extern const unsigned char kDashboardHtml[];
extern const size_t kDashboardHtmlSize;

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

Reply jsonReply(std::string encoded) {
  return {200, kPlainText, std::move(encoded) + "\n", false};
}

Reply textError(unsigned status, std::string text) {
  return {status, kPlainText, std::move(text) + "\n", true};
}

// A browser names the page's site in Origin ("http://host:port") and says in
// Sec-Fetch-Site where the request comes from. Only the panel's own pages
// ("same-origin") and the operator's own doing ("none": typed, bookmarked) may act: a
// page on another port of the same host is "same-site" and sends no Origin with an
// <img>. Clients without those headers (scripts, curl) are not browsers acting on
// someone else's behalf.
bool isCrossSite(const Request& r) {
  if (!r.secFetchSite.empty() && r.secFetchSite != "same-origin" && r.secFetchSite != "none")
    return true;
  if (r.origin.empty()) return false;
  auto scheme = r.origin.find("://");
  if (scheme == std::string::npos) return true;  // "null" and other opaque origins
  return !equalFold(std::string_view(r.origin).substr(scheme + 3), r.host);
}

template <typename Action>
Reply guarded(const Request& r, Action action) {
  if (isCrossSite(r)) return textError(403, "403 cross-site request refused");
  return action(r);
}

Reply handleDashboard(const Request& r) {
  if (r.path != "/") return textError(404, "404 page not found");
  return {200, "text/html; charset=utf-8",
          std::string(reinterpret_cast<const char*>(kDashboardHtml), kDashboardHtmlSize), false};
}

Reply handleStats(const Request&) {
  const auto counts = globalStats.lock();
  const ScanFlags flags = stateMutex.snapshot();
  nlohmann::ordered_json categories = nlohmann::ordered_json::object();
  for (const auto& [name, count] : *counts) categories[name] = count;

  // Keys in sorted order.
  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  stats["active"] = sitesActive.load();
  stats["aiQueue"] = aiQueue.size();
  stats["categories"] = std::move(categories);
  stats["daemonEnabled"] = flags.daemonEnabled;
  stats["dead"] = sitesOffline.load();
  stats["isScanning"] = flags.isScanning;
  stats["media"] = mediaFound.load();
  stats["nextRun"] = nextRunText(flags.daemonEnabled, flags.nextRunTime, Clock::now());
  stats["skipped"] = sitesSkipped.load();
  stats["spiderQueue"] = spiderQueue.size();
  return jsonReply(encodeCompact(stats));
}

Reply handleLogs(const Request&) {
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (const auto& line : logSnapshot()) lines.push_back(line);
  return jsonReply(encodeCompact(lines));
}

Reply readConfig() {
  const AppConfig copy = cfg.snapshot();
  return {200, kPlainText, encodeConfigReply(copy), false};  // already ends in a line feed
}

// The panel never shows secrets, so a form sends them back empty: empty means
// "keep what is stored".
void keepStoredSecrets(AppConfig& incoming, const AppConfig& stored) {
  if (incoming.Database.Password.empty()) incoming.Database.Password = stored.Database.Password;
  if (!incoming.CFCredentials || !stored.CFCredentials) return;
  for (auto& credential : *incoming.CFCredentials) {
    if (!credential.APIToken.empty()) continue;
    for (const auto& old : *stored.CFCredentials)
      if (old.AccountID == credential.AccountID) {
        credential.APIToken = old.APIToken;
        break;
      }
  }
}

// The dashboard's form knows only the keys it shows, so a save that leaves out an
// optional key keeps the value the configuration holds.
void keepStoredOptions(AppConfig& incoming, const AppConfig& stored) {
  if (!incoming.ReuseClassifications) incoming.ReuseClassifications = stored.ReuseClassifications;
  if (!incoming.ReclassifyAfterDays) incoming.ReclassifyAfterDays = stored.ReclassifyAfterDays;
  if (!incoming.HistoryDays) incoming.HistoryDays = stored.HistoryDays;
}

Reply saveConfig(const Request& r) {
  // The decoder takes null for "leave as it was", which for a fresh record would save
  // an empty configuration: a body must be an object (a list or a text fails below).
  if (auto first = jsondecode::parseFirstValue(r.body); first && first->is_null())
    return textError(400, "cannot decode null into the top level, which takes an object");
  AppConfig incoming;  // a save replaces the whole configuration, it never merges
  if (auto decoded = decodeConfigObject(r.body, incoming, true); !decoded)
    return textError(400, decoded.error());
  std::string unflushed;  // the file was replaced, but its folder did not reach the disk
  {
    auto live = cfg.write();
    keepStoredSecrets(incoming, *live);
    keepStoredOptions(incoming, *live);
    AppConfig previous = std::move(*live);
    *live = std::move(incoming);
    ConfigSave saved = saveConfigInternal(live);  // logs its own failure
    if (!saved.replaced) {
      // Nothing reached the file: the configuration in force stays the one on disk.
      *live = std::move(previous);
      return textError(500, "config.json was not saved: " + saved.error +
                                ". The file and the configuration in force are unchanged.");
    }
    unflushed = saved.error;
  }
  calcNextRun();
  if (!unflushed.empty())
    return textError(500, "config.json was replaced, but " + unflushed +
                              ". After a crash it may hold the previous configuration.");
  logMsg("[🔧 SYSTEM] Config saved via Web UI.");
  return {};
}

Reply handleConfig(const Request& r) {
  if (r.method == "GET") return readConfig();
  if (r.method == "POST") return guarded(r, saveConfig);
  return {};
}

Reply handleConfigReload(const Request& r) {
  if (r.method != "POST") return {};
  return guarded(r, [](const Request&) {
    loadConfig();
    reloadAccessRules();
    calcNextRun();
    return Reply{};
  });
}

Reply handleDaemonStart(const Request& r) {
  return guarded(r, [](const Request&) {
    stateMutex.lock()->daemonEnabled = true;
    calcNextRun();
    logMsg("[▶️ SYSTEM] Daemon Started (Scheduler active).");
    return Reply{};
  });
}

Reply handleDaemonStop(const Request& r) {
  return guarded(r, [](const Request&) {
    stateMutex.lock()->daemonEnabled = false;
    stopScan();
    return Reply{};
  });
}

Reply handleScanForce(const Request& r) {
  if (r.method != "POST") return {};
  return guarded(r, [](const Request&) {
    if (!startTask("scan/force", [] { triggerScan(); }))
      return textError(503, "503 no thread for the scan, try again");
    return Reply{};
  });
}

// The readers (search, directory, cycle history, /explore) live in explore/; they take
// GET only and change nothing.
template <explore::Reply (*Handle)(const explore::Params&)>
Reply reader(const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return textError(405, "405 method not allowed");
  explore::Reply reply = Handle(r.query);
  return {reply.status, std::move(reply.contentType), std::move(reply.body), true};
}

// The link to the dashboard only for a client that may use it; the language the
// address names (lang=) or else the one the browser prefers.
Reply exploreIndexPage(const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return textError(405, "405 method not allowed");
  std::string_view lang;
  for (const auto& [name, value] : r.query)
    if (name == "lang") {
      lang = value;
      break;
    }
  explore::Reply reply = explore::page(r.operatorClient, r.acceptLanguage, lang);
  return {reply.status, std::move(reply.contentType), std::move(reply.body), true,
          std::move(reply.vary)};
}

// The scheme is the server's: HTTPS when the access rules name a certificate.
explore::Reply newHostsFeed(const explore::Params& p) {
  return explore::feed(explore::Feed::NewHosts, p);
}
explore::Reply newPagesFeed(const explore::Params& p) {
  return explore::feed(explore::Feed::NewPages, p);
}
explore::Reply hostChangesFeed(const explore::Params& p) {
  return explore::feed(explore::Feed::HostChanges, p);
}

Reply handleOpenSearch(const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return textError(405, "405 method not allowed");
  auto rules = accessRules();
  explore::Reply reply =
      explore::openSearch(rules && !rules->tlsCert.empty() ? "https" : "http", r.host);
  return {reply.status, std::move(reply.contentType), std::move(reply.body), true};
}

struct Route {
  std::string_view path;
  Reply (*handle)(const Request&);
  bool reader = false;      // waits on the database: runs on the reader threads
  bool forReaders = false;  // servesReaders
};

// "/" comes first and also takes every path that no other route names.
constexpr Route kRoutes[] = {
    {"/", handleDashboard},
    {"/api/stats", handleStats},
    {"/api/logs", handleLogs},
    {"/api/config", handleConfig},
    {"/api/config/reload", handleConfigReload},
    {"/api/daemon/start", handleDaemonStart},
    {"/api/daemon/stop", handleDaemonStop},
    {"/api/scan/force", handleScanForce},
    {"/metrics", handleMetrics},
    {"/api/search", reader<explore::search>, true, true},
    {"/api/hosts", reader<explore::hosts>, true, true},
    {"/api/host", reader<explore::host>, true, true},
    {"/api/cycles", reader<explore::cycles>, true, true},
    {"/api/history", reader<explore::history>, true, true},
    {"/api/changes", reader<explore::changes>, true, true},
    {"/api/strips", reader<explore::strips>, true, true},
    {"/feeds/new-hosts.atom", reader<newHostsFeed>, true, true},
    {"/feeds/new-pages.atom", reader<newPagesFeed>, true, true},
    {"/feeds/host-changes.atom", reader<hostChangesFeed>, true, true},
    {"/explore", exploreIndexPage, false, true},
    {"/opensearch.xml", handleOpenSearch, false, true},
};

}  // namespace

bool wantsBody(const std::string& method, const std::string& path) {
  return method == "POST" && path == "/api/config";
}

bool servesReaders(const std::string& path) {
  for (const Route& r : kRoutes)
    if (r.path == path) return r.forReaders;
  return false;
}

bool runsOnReaders(const std::string& path) {
  for (const Route& r : kRoutes)
    if (r.path == path) return r.reader;
  return false;
}

Reply route(const Request& request) {
  for (const Route& r : kRoutes)
    if (r.path == request.path) return r.handle(request);
  return handleDashboard(request);
}

}  // namespace panel

std::string webUIAddress(const std::string& webUIPort) {
  if (webUIPort.find(':') == std::string::npos) return ":" + webUIPort;
  return webUIPort;
}

bool webUIPortUsable(const std::string& webUIPort) {
  std::string address = webUIAddress(webUIPort);
  return address.back() != ':';
}

std::string nextRunText(bool enabled, TimePoint next, TimePoint now) {
  using namespace std::chrono;
  if (!enabled) return "Daemon Stopped";
  if (next == kZeroTime) return "Manual Only";
  auto left = next - now;
  if (left <= Clock::duration::zero()) return "Imminent";
  char text[64];
  std::snprintf(text, sizeof text, "%lldh %lldm",
                static_cast<long long>(duration_cast<hours>(left).count()),
                static_cast<long long>(duration_cast<minutes>(left).count() % 60));
  return text;
}
