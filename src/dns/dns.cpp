#include "dns/dns.h"

#include "core/core.h"

void fetchAndStoreDNS(const std::string&, const std::string&) {
  PendingGuard pending(spiderPending);
}
