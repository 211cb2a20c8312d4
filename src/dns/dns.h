// DNS discovery: zone transfers, delegations and forced lookups, which store DNS
// records and feed the crawl queue.
#pragma once

#include <string>

// Harvests one zone from one DNS server (port 53). The caller has raised
// spiderPending for it; the harvest lowers it once, however it ends.
void fetchAndStoreDNS(const std::string& zoneName, const std::string& dnsServer);
