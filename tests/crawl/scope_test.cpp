// The crawl stays inside the network on every hop, and never reaches the daemon's own
// panel: real HTTP servers on loopback, the panel's own server, a real PostgreSQL.
//
// Names under ".localhost" reach 127.0.0.1 without any resolver (libcurl answers them
// itself), so a test can give a page a host name of the network: the configured zones
// put site.localhost and panel.localhost in scope, and leave other.localhost out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/config.h"
#include "core/panel_address.h"
#include "core/run_state.h"
#include "crawl/page_context.h"
#include "crawl/scope.h"
#include "panel/panel.h"
#include "support/support.h"
#include "test_server.h"

using namespace testing_support;
using crawltest::html;
using crawltest::redirect;
using crawltest::TestServer;

namespace {

std::mutex handedMu;
std::vector<std::string> handed;  // canonical URLs of the pages handed to extraction

void recordPage(PageContext& page) {
  std::lock_guard lock(handedMu);
  handed.push_back(page.canonicalURL);
}

size_t handedCount() {
  std::lock_guard lock(handedMu);
  return handed.size();
}

// The one line logged, without its "[hh:mm:ss] " stamp; a failure when there is not
// exactly one.
std::string onlyLine() {
  auto lines = logLines();
  EXPECT_EQ(lines.size(), 1u);
  return lines.size() == 1 && lines[0].size() > 11 ? lines[0].substr(11) : "";
}

sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

class CrawlScope : public DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    {
      auto live = cfg.write();
      live->MaxDepth = 5;
      live->MaxPagesPerHost = 100;
      live->ZoneNames = TextList{std::vector<std::string>{"Site.Localhost.", "panel.localhost"}};
    }
    setPageHandoff(recordPage);
    std::lock_guard lock(handedMu);
    handed.clear();
  }
  void TearDown() override {
    *cfg.write() = AppConfig{};
    DatabaseSuite::TearDown();
  }

  std::string site(const std::string& path) {
    return "http://site.localhost:" + std::to_string(server.port()) + path;
  }
  void crawl(const std::string& url, const std::string& baseHost = "site.localhost") {
    processSpider(SpiderJob{7, url, baseHost, 0});
  }

  TestServer server;   // the network's web site
  TestServer service;  // a service of the machine, outside the network
};

TEST_F(CrawlScope, RedirectHopsPassTheScopeRuleOfLinks) {
  service.route("/", html("<title>secret</title>"));
  const std::string port = std::to_string(server.port());
  const std::string svc = std::to_string(service.port());
  server.route("/page", html("<title>in</title>"));
  struct Case {
    std::string target;  // the Location of the page's redirect
    bool followed;
  } cases[] = {
      {"/page", true},
      {"http://sub.site.localhost:" + port + "/page", true},  // a sub-domain of the page's host
      {"http://panel.localhost:" + port + "/page", true},     // a configured zone
      {"http://other.localhost:" + port + "/page", false},    // resolves, but outside the network
      {"http://127.0.0.1:" + svc + "/", false},               // an address, not the page's host
      {"http://[::1]:" + svc + "/", false},
      {"http://2130706433:" + svc + "/", false},  // 127.0.0.1 again, as a URL parser reads it
      {"http://0x7f.1:" + svc + "/", false},
      {"http://site.localhost@127.0.0.1:" + svc + "/", false},  // the host is after the @
      {"ftp://site.localhost:" + port + "/page", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    clearLog();
    const std::string path = "/start" + std::to_string(++n);
    server.route(path, redirect(302, c.target));
    const int before = server.hits("/page");
    const int64_t offline = sitesOffline.load();
    const size_t pages = handedCount();
    crawl(site(path));
    if (c.followed) {
      EXPECT_EQ(server.hits("/page"), before + 1);
      EXPECT_EQ(handedCount(), pages + 1);
      EXPECT_TRUE(logLines().empty());
      continue;
    }
    EXPECT_EQ(server.hits("/page"), before);
    EXPECT_EQ(handedCount(), pages);
    EXPECT_EQ(sitesOffline.load(), offline + 1);
    std::string expected = c.target;
    if (c.target.starts_with("http://2130706433") || c.target.starts_with("http://0x7f.1"))
      expected = "http://127.0.0.1:" + svc + "/";  // as libcurl writes the target out
    EXPECT_EQ(onlyLine(), "[🚫 SCOPE] " + site(path) + " redirects to " + expected +
                              ", outside the network: not followed");
  }
  EXPECT_EQ(service.totalHits(), 0);
}

TEST_F(CrawlScope, RefusedRedirectMarksThePageDown) {
  server.route("/away", redirect(301, "http://other.localhost:" + std::to_string(server.port()) +
                                          "/secret"));
  queryRows(db, "INSERT INTO web_health (url, is_up, activity_status) VALUES ('" + site("/away") +
                    "', true, 'Active')");
  crawl(site("/away"));
  EXPECT_EQ(server.hits("/secret"), 0);
  EXPECT_EQ(queryValue(db,
                       "SELECT is_up::text || ' ' || activity_status FROM web_health "
                       "WHERE url = '" +
                           site("/away") + "'"),
            "false Down");
}

// Links and redirects share the rule: an address is in scope only as the page's own host.
TEST(ScopeRule, AddressesAreInScopeOnlyAsThePagesOwnHost) {
  struct Case {
    const char* host;
    const char* baseHost;
    bool inScope;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.2", "10.0.0.1", false},
      {"1.10.0.0.1", "10.0.0.1", false},
      {"::1", "::1", true},
      {"::1", "a.ovra", false},
      {"10.0.0.1", "a.ovra", false},
      {"127.0.0.1", "0.0.1", false},
      {"0x7f.1", "a.ovra", false},
      {"a.10.ovra", "a.ovra", true},
      {"sub.a.ovra", "a.ovra", true},
      {"1password.example", "a.ovra", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inCrawlScope("http", c.host, c.baseHost), c.inScope) << c.host << " " << c.baseHost;
}

TEST_F(CrawlScope, NeverConnectsToAListenerPublishedAsThePanel) {
  TestServer panel;
  panel.route("/api/daemon/stop", html("stopped"));
  panel.route("/api/stats", html("{}"));
  const uint16_t port = static_cast<uint16_t>(panel.port());
  const std::string stop = "http://127.0.0.1:" + std::to_string(port) + "/api/daemon/stop";
  // Before it is the panel, the crawl reaches it, and its handle keeps the connection.
  crawl("http://127.0.0.1:" + std::to_string(port) + "/api/stats", "127.0.0.1");
  ASSERT_EQ(panel.hits("/api/stats"), 1);

  struct Case {
    sockaddr_in address;  // what the panel is bound to
    std::string job;      // the job's URL (a redirect on the network's site, or the panel)
    std::string refused;  // the hop refused
  };
  const std::string byName = "http://panel.localhost:" + std::to_string(port) + "/api/daemon/stop";
  server.route("/to-panel", redirect(302, byName));
  const Case cases[] = {
      {v4("127.0.0.1", port), stop, stop},  // the reused connection is checked too
      {v4("127.0.0.1", port), site("/to-panel"), byName},
      {v4("0.0.0.0", port), stop, stop},
      {v4("0.0.0.0", port), site("/to-panel"), byName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    clearLog();
    resetCycle();
    const int token = publishPanelAddress(reinterpret_cast<const sockaddr*>(&c.address));
    crawl(c.job, c.job == stop ? "127.0.0.1" : "site.localhost");
    withdrawPanelAddress(token);
    EXPECT_EQ(onlyLine(), "[🚫 SCOPE] " + c.job + " leads to " + c.refused +
                              ", the daemon's own panel at 127.0.0.1:" + std::to_string(port) +
                              ": not fetched");
    EXPECT_EQ(sitesOffline.load(), 1);
  }
  EXPECT_EQ(panel.hits("/api/daemon/stop"), 0);
  EXPECT_EQ(handedCount(), 1u);  // the stats page, before the panel was published
}

TEST(PanelAddress, WildcardStandsForEveryLocalAddressAtItsPort) {
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(18080);
  const int wildcard = publishPanelAddress(reinterpret_cast<const sockaddr*>(&any));
  sockaddr_in one = v4("127.0.0.2", 18081);
  const int specific = publishPanelAddress(reinterpret_cast<const sockaddr*>(&one));
  struct Case {
    const char* ip;
    int port;
    bool panel;
  } cases[] = {
      {"127.0.0.1", 18080, true},
      {"127.0.0.9", 18080, true},
      {"::1", 18080, true},
      {"0.0.0.0", 18080, true},
      {"::ffff:127.0.0.1", 18080, true},
      {"192.0.2.1", 18080, false},  // not an address of this machine
      {"127.0.0.1", 18082, false},
      {"127.0.0.2", 18081, true},
      {"127.0.0.1", 18081, false},  // a panel on one address is only that address
      {"0.0.0.0", 18081, true},     // which a connection to 0.0.0.0 reaches too
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPanelAddress(c.ip, c.port), c.panel) << c.ip << ":" << c.port;
  withdrawPanelAddress(wildcard);
  withdrawPanelAddress(specific);
  EXPECT_FALSE(isPanelAddress("127.0.0.1", 18080));
  EXPECT_FALSE(isPanelAddress("127.0.0.2", 18081));
}

// The daemon's own panel, on one address and on every interface: a page that redirects
// to its stop never stops the scheduler.
TEST_F(CrawlScope, RedirectToThePanelsStopNeverStopsTheDaemon) {
  TempDir dir;
  ChangeDir cd(dir.path());  // no access file: the panel serves openly
  for (const std::string address : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(address);
    auto panel = WebUIServer::listen(address);
    ASSERT_TRUE(panel) << panel.error();
    const std::string port = std::to_string((*panel)->port());
    const std::string stop = "http://127.0.0.1:" + port + "/api/daemon/stop";
    server.route("/stop-it", redirect(302, stop));
    clearLog();
    resetCycle();
    // The page's host is 127.0.0.1, so the redirect is in scope: only the socket check
    // stands between the crawl and the panel.
    const std::string page = server.base() + "/stop-it";
    crawl(page, "127.0.0.1");
    EXPECT_EQ(stopRequested.load(), 0);
    EXPECT_TRUE(stateMutex.snapshot().daemonEnabled);
    EXPECT_EQ(onlyLine(), "[🚫 SCOPE] " + page + " leads to " + stop +
                              ", the daemon's own panel at 127.0.0.1:" + port + ": not fetched");
    panel->reset();
    EXPECT_FALSE(isPanelAddress("127.0.0.1", std::stoi(port)));
  }
}

}  // namespace
