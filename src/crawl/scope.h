// Inside the crawler: the one scope rule, for every link of a page and for every hop of
// a redirect, so that a redirect can take the crawl nowhere a link could not.
#pragma once

#include <string_view>

// Whether a URL of `scheme` and `host` (lower-case, without port and without the
// brackets of an IPv6 literal) stays inside the crawl of a page whose job has
// `baseHost`: the host is the page's host or one of its sub-domains, ends with the
// network's suffix or ".local", or lies in a configured zone; and the scheme is http or
// https. A host that is an IP literal is in scope only when it is the page's host.
bool inCrawlScope(std::string_view scheme, std::string_view host, std::string_view baseHost);

// An IPv6 literal, or a host that a URL parser reads as an IPv4 address: its last label
// is a number (decimal digits, or "0x" and hex digits), as in "10.0.0.1", "0x7f.1" or
// "2130706433".
bool isIpLiteralHost(std::string_view host);
