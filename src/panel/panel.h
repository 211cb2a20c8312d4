// The control panel: the HTTP control API and the dashboard page it serves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"

namespace panel {
struct ServerParts;
}

// Serves the panel on web_ui_port; returns only when serving fails.
void startWebUI();

// The listening address of a web_ui_port value: a ":" is put in front when the text
// has none ("8080" becomes ":8080"). No host before the colon means all interfaces.
std::string webUIAddress(const std::string& webUIPort);
// False when the value names no port (empty, or nothing after its colon), which would
// listen on a port the system picks: the panel then serves on kFallbackWebUIAddress.
bool webUIPortUsable(const std::string& webUIPort);
inline constexpr const char* kFallbackWebUIAddress = "127.0.0.1:8080";

// The stats' next-run text: "Daemon Stopped", "Manual Only", "Imminent" or "2h 5m".
std::string nextRunText(bool enabled, TimePoint next, TimePoint now);

// One running HTTP server of the panel. A few threads serve every connection; bodies,
// idle time, the time to send a request head and connections per address are limited.
// The server stops when the object goes away.
class WebUIServer {
 public:
  // Binds and listens on `address` (the webUIAddress form). Fails when the access file
  // is unusable, or the address is malformed or cannot be bound.
  static Result<std::unique_ptr<WebUIServer>> listen(const std::string& address);
  ~WebUIServer();
  WebUIServer(const WebUIServer&) = delete;
  WebUIServer& operator=(const WebUIServer&) = delete;

  // The port actually bound (useful when the address asked for port 0).
  uint16_t port() const { return port_; }

 private:
  WebUIServer();
  std::unique_ptr<panel::ServerParts> parts_;  // outlives the server's threads
  struct MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  int published_ = 0;  // the token of the address the crawl must not reach
};
