// The panel's listening addresses, and the test the crawl makes on each connection.
//
// Addresses are kept as IPv6, an IPv4 one in its mapped form (::ffff:a.b.c.d), so one
// comparison serves both families and a dual-stack panel socket. The test runs for
// every request of every page: it takes one uncontended lock and compares ports, and
// only a connection to a panel's port looks further.
#include "core/panel_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"

namespace {

struct PanelAddress {
  int token;
  in6_addr address;
  uint16_t port;
  bool wildcard;
};

std::mutex panelMutex;
std::vector<PanelAddress> panelAddresses;  // under panelMutex
int lastToken = 0;                         // under panelMutex

in6_addr mapped(const in_addr& v4) {
  in6_addr a{};
  a.s6_addr[10] = 0xff;
  a.s6_addr[11] = 0xff;
  std::memcpy(&a.s6_addr[12], &v4, 4);
  return a;
}

bool isV4(const in6_addr& a) {
  return IN6_IS_ADDR_V4MAPPED(&a);
}

bool isUnspecified(const in6_addr& a) {
  static const in6_addr anyV4 = mapped(in_addr{INADDR_ANY});
  return IN6_IS_ADDR_UNSPECIFIED(&a) || std::memcmp(&a, &anyV4, sizeof a) == 0;
}

bool isLoopback(const in6_addr& a) {
  return IN6_IS_ADDR_LOOPBACK(&a) || (isV4(a) && a.s6_addr[12] == 127);
}

// Whether the machine owns the address: the kernel lets a socket bind only to a local
// address, so this asks the routing tables themselves, whatever interface holds it.
bool isLocal(const in6_addr& a) {
  if (isUnspecified(a) || isLoopback(a)) return true;
  if (isV4(a)) {
    unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, &a.s6_addr[12], 4);
    return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  unique_fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = a;
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool parseIp(const char* text, in6_addr& out) {
  if (!text) return false;
  std::string_view ip(text);
  if (size_t zone = ip.find('%'); zone != std::string_view::npos) ip = ip.substr(0, zone);
  char buffer[INET6_ADDRSTRLEN] = {};
  if (ip.size() >= sizeof buffer) return false;
  ip.copy(buffer, ip.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, buffer, &v4) == 1) {
    out = mapped(v4);
    return true;
  }
  return ::inet_pton(AF_INET6, buffer, &out) == 1;
}

}  // namespace

int publishPanelAddress(const sockaddr* address) {
  PanelAddress entry{};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    entry.address = mapped(v4->sin_addr);
    entry.port = ntohs(v4->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    entry.address = v6->sin6_addr;
    entry.port = ntohs(v6->sin6_port);
  } else {
    return 0;
  }
  entry.wildcard = isUnspecified(entry.address);
  std::lock_guard lock(panelMutex);
  entry.token = ++lastToken;
  panelAddresses.push_back(entry);
  return entry.token;
}

void withdrawPanelAddress(int token) {
  std::lock_guard lock(panelMutex);
  std::erase_if(panelAddresses, [&](const PanelAddress& p) { return p.token == token; });
}

bool isPanelAddress(const char* ip, int port) {
  bool wildcardAtPort = false;
  std::vector<in6_addr> atPort;
  {
    std::lock_guard lock(panelMutex);
    for (const PanelAddress& p : panelAddresses) {
      if (p.port != port) continue;
      if (p.wildcard)
        wildcardAtPort = true;
      else
        atPort.push_back(p.address);
    }
  }
  if (!wildcardAtPort && atPort.empty()) return false;
  in6_addr peer{};
  if (!parseIp(ip, peer)) return true;   // a peer we cannot read is not let through
  if (isUnspecified(peer)) return true;  // 0.0.0.0 and :: reach this machine
  for (const in6_addr& a : atPort)
    if (std::memcmp(&a, &peer, sizeof a) == 0) return true;
  return wildcardAtPort && isLocal(peer);
}
