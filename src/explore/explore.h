// The readers of the index: full-text search over the stored pages, the directory of
// harvested hosts, the history of scan cycles, and the /explore page that shows them.
// Read-only: the panel's router reaches it, the crawl never does. Every route reads its
// query string the same way: an unknown or repeated parameter gets 400.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace explore {

// The parameters of a request's query string, in the order given.
using Params = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  std::string vary = {};  // the request headers the reply depends on (a Vary header)
};

// Opens the connections the readers use, from the daemon's connection string. They
// are read-only and every statement on them ends after 2 s. Called once at start-up,
// before the panel serves; until then the routes answer 503.
void open(const std::string& conninfo);

// GET /api/search?q=TEXT[&category=NAME][&host=HOST][&zone=ZONE][&up=1|0][&page=N][&size=N]
// [&all=1]. Pages whose last fetch failed are left out unless all=1 or up=0 asks for
// them. Answered from the search index; 503 while the index is being built.
Reply search(const Params& params);
// GET /api/hosts[?zone=ZONE]
Reply hosts(const Params& params);
// GET /api/host?name=NAME[&page=N][&size=N]: one host's page: its zone, records and
// aliases, first and last seen, whether it answered, its category, its stored pages
// (N-th page of `size`, by URL) and the hosts that link to it. Unknown host: 404.
// Every refusal is JSON ({"error":"..."}).
Reply host(const Params& params);
// A host name as the readers write it (lower case, no trailing dot), or nullopt for a
// text that is not one: labels of letters, digits, '-' and '_' (any non-ASCII letter
// too) of up to 63 bytes, 253 bytes in all.
std::optional<std::string> hostName(std::string_view text);
inline constexpr size_t kMaxHostNameBytes = 253;
inline constexpr size_t kMaxHostLabelBytes = 63;
// GET /api/cycles[?limit=N]: the last N scan cycles (1 to 1000, 100 when absent),
// newest first.
Reply cycles(const Params& params);
// The network's history (history.cpp). GET /api/history?host=NAME[&limit=N]: one host's
// first and last seen and its last N cycles (1 to 5000, all up to 5000 when absent),
// newest first.
Reply history(const Params& params);
// GET /api/changes[?since=cycle|day|week][&zone=ZONE]: hosts new, gone and back and
// pages new in the last recorded cycle (the default), day or week.
Reply changes(const Params& params);
// GET /api/strips[?zone=ZONE][&cycles=N]: each host's state in the last N recorded
// cycles (1 to 100, 30 when absent), its uptime over them and its new/gone markers.
Reply strips(const Params& params);
// The Atom feeds: GET /feeds/new-hosts.atom, /feeds/new-pages.atom and
// /feeds/host-changes.atom, each [?zone=ZONE]; the latest 100 events, newest first.
enum class Feed { NewHosts, NewPages, HostChanges };
Reply feed(Feed kind, const Params& params);

// GET /explore; without `dashboardLink` the page has no link to the dashboard. The page
// speaks the language of `lang` (the address's lang=) when it is "el" or "en", else
// pageLanguage(acceptLanguage); it varies by Accept-Language.
Reply page(bool dashboardLink = true, std::string_view acceptLanguage = {},
           std::string_view lang = {});
// The page's default language for an Accept-Language header: "el" or "en", whichever
// it ranks higher (q-values; a tie goes to the one named first); "en" when it names
// neither, when both are refused (q=0) or when the header cannot be read.
std::string_view pageLanguage(std::string_view acceptLanguage);
// GET /opensearch.xml: the description a browser reads to add the network's search.
// Its search address is built from the scheme and the Host the request came with;
// a Host that is not a host name, an IP literal or either with a port gets 400.
Reply openSearch(std::string_view scheme, std::string_view host);

// A search text taken apart: "…" is a phrase, word* a prefix, anything else a word.
// Only letters and digits of a term are ever searched for; the rest is a separator.
struct Terms {
  std::vector<std::string> words;
  std::vector<std::string> phrases;
  std::vector<std::string> prefixes;
};
Terms parseQuery(std::string_view text);

inline constexpr size_t kMaxQueryChars = 256;
inline constexpr int kMaxPage = 50;
inline constexpr int kMaxPageSize = 100;
inline constexpr int kDefaultPageSize = 20;
// The snippet marks each matched word with these two characters, which never occur
// in a stored text (they are taken out of it before the snippet is cut).
inline constexpr const char* kMatchStart = "\x02";
inline constexpr const char* kMatchEnd = "\x03";

}  // namespace explore
