// Host names in lower case. Every place that compares or files a host name (the
// page budget key, a crawl job's BaseHost, the host of a scraped or submitted
// record, the core-service match, the configured zones a link may stay in) lower-
// cases it with this one function, so that "Α.ovra" and "α.ovra" are one host to all
// of them.
#pragma once

#include <string>
#include <string_view>

// Full Unicode lower-casing (the default, locale-independent case mapping) of the
// UTF-8 in `host`. Bytes that are not UTF-8 stay as they are.
std::string lowerHostName(std::string_view host);
