// The control panel's listening addresses. The panel publishes each socket it listens
// on; the crawl asks, for every connection it is about to use, whether the peer is one
// of them, so that no name, address or redirect can turn the crawl on its own panel.
#pragma once

#include <sys/socket.h>

// Publishes the address a panel socket is bound to (as getsockname gives it) and
// returns a token for withdrawPanelAddress. A wildcard address (0.0.0.0 or ::) stands
// for every local address of the machine at that port.
int publishPanelAddress(const sockaddr* address);
void withdrawPanelAddress(int token);

// True when a connection to `ip` (numeric IPv4 or IPv6 text, as an HTTP client reports
// its connected peer) at `port` reaches a published panel: the same address and port,
// or any local address of the machine at the port of a wildcard one. A connection to
// 0.0.0.0 or :: reaches the machine itself and counts as local.
bool isPanelAddress(const char* ip, int port);
