// The network's history as readers see it: one host's cycles, what changed over the
// last cycle, day or week, each host's strip of its last cycles, and the same events
// as Atom feeds (RFC 4287). Read-only, on the readers' connections; a request is read
// as the other routes read theirs (an unknown or repeated parameter gets 400).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "explore/explore.h"
#include "explore/history_statements.h"
#include "explore/readers.h"

namespace explore {

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kAtom = "application/atom+xml; charset=utf-8";

// Serves history() twice: as the highest limit accepted and as the limit when none is given.
constexpr int kMaxHistoryRows = 5000;
constexpr int kDefaultStripCycles = 30;
constexpr int kMaxStripCycles = 100;
// Passed separately to the two queries of changes(): new, gone and back hosts share one allowance
// of 500, and new pages have another.
constexpr int kMaxChanges = 500;
constexpr int kFeedEntries = 100;

// Shared by every query in this file, so a failure of one route can keep another route's failure
// out of the log for the rest of that minute.
LogThrottle historyFailures;

Reply badRequest(const std::string& text) {
  return {400, kText, text + "\n"};
}
// Answers two cases alike: the reader pool does not exist yet, or a query on it failed.
Reply unavailable() {
  return {503, kText, "the history is not available: the database did not answer\n"};
}

// Reads a column as a number. NULL, text that does not start with a number and a value too large
// for 64 bits all give 0, because from_chars leaves n untouched on failure; "12abc" gives 12.
// Where NULL must stay distinct from 0, use idOrNull or test the column first.
int64_t integer(const std::optional<std::string>& text) {
  if (!text) return 0;
  int64_t n = 0;
  std::from_chars(text->data(), text->data() + text->size(), n);
  return n;
}

nlohmann::ordered_json textOrNull(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json idOrNull(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(integer(value)) : nlohmann::ordered_json(nullptr);
}

// Compares with the text form of a true boolean column. NULL counts as false, since an empty
// optional never equals one holding "t".
bool isTrue(const std::optional<std::string>& value) {
  return value == std::optional<std::string>("t");
}

std::string withoutTrailingDot(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The zone parameter: valid UTF-8, without its trailing dot; nullopt when refused.
std::optional<std::string> zoneParam(std::map<std::string, std::string>& v) {
  // An absent parameter, an empty one and a lone "." all end up as the empty string, which feed()
  // treats as no zone given.
  std::string zone = withoutTrailingDot(v["zone"]);
  // The text is refused if toValidUTF8 would alter it, so a bad zone gets a 400 instead of being
  // quietly changed into another one.
  if (toValidUTF8(zone) != zone) return std::nullopt;
  return zone;
}

// A statement's rows, its failure logged (one line a minute).
Result<std::vector<Row>> logged(Result<std::vector<Row>> rows) {
  // The result is passed on unchanged; each caller still has to test it and answer 503.
  if (!rows) logThrottled(historyFailures, "EXPLORE", "History", rows.error());
  return rows;
}

Reply json(const nlohmann::ordered_json& reply) {
  return {200, kJson, encodeCompact(reply) + "\n"};
}

// The cycles of a window: the last recorded one, the last day or the last week.
struct Window {
  // The ids are inclusive bounds. The defaults make a window without cycles recognisable by last <
  // first, which changes() tests before it queries.
  int64_t first = 0, last = -1;  // empty when last < first
  nlohmann::ordered_json cycles = nlohmann::ordered_json::array();
};

std::optional<Window> window(const std::string& since) {
  // Expects a value changes() has already checked: anything other than week or day falls through
  // to the last cycle.
  const char* span = since == "week" ? "7 days" : since == "day" ? "1 day" : "cycle";
  auto rows = logged(readerPool()->query(sql::kHistoryWindow, {span}));
  if (!rows) return std::nullopt;
  Window w;
  for (const Row& row : *rows) {
    const int64_t id = integer(row[0]);
    // True only for the first row, while the window still has its empty defaults. Ids 12, 10, 11
    // give 12..12, then 10..12, then 10..12, so the bounds come out right whatever the row order.
    if (w.last < w.first) w.first = w.last = id;
    w.first = std::min(w.first, id);
    w.last = std::max(w.last, id);
    nlohmann::ordered_json c;
    c["cycle"] = id;
    c["ended"] = textOrNull(row[1]);
    w.cycles.push_back(std::move(c));
  }
  return w;
}

// Depends on the column order of sql::kHostChanges: host, zone, change, cycle, time. feed() reads
// the same columns by position, so a change to the statement must be carried to both places.
nlohmann::ordered_json hostChange(const Row& row) {
  nlohmann::ordered_json e;
  e["host"] = row[0].value_or("");
  e["zone"] = textOrNull(row[1]);
  e["change"] = row[2].value_or("");
  e["cycle"] = integer(row[3]);
  e["at"] = textOrNull(row[4]);
  return e;
}

// Depends on the column order of sql::kNewPages: URL, title, host, zone, cycle, time. feed() reads
// the same positions.
nlohmann::ordered_json newPage(const Row& row) {
  nlohmann::ordered_json e;
  e["url"] = row[0].value_or("");
  e["title"] = textOrNull(row[1]);
  e["host"] = row[2].value_or("");
  e["zone"] = textOrNull(row[3]);
  e["cycle"] = integer(row[4]);
  e["at"] = textOrNull(row[5]);
  return e;
}

// Escapes both kinds of quote as well, so the result fits element text and attribute values alike.
// Bytes of multi-byte UTF-8 characters pass through; the unsigned cast below keeps them from being
// taken for control characters where char is signed.
std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters other than tab and line breaks are not allowed in XML.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += ' ';
        else
          out += c;
    }
  }
  return out;
}

// A query-string value, percent-encoded.
std::string encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values other than EOF, and the
  // shift below would give a negative index into kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: '/' is 0x2F, so 2 and 15 give "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Reply history(const Params& params) {
  std::map<std::string, std::string> v;
  if (auto error = readParams(params, {"host", "limit"}, v)) return badRequest(*error);
  const std::string host = v["host"];
  if (host.empty()) return badRequest("host is required");
  if (toValidUTF8(host) != host) return badRequest("host must be valid UTF-8");
  // Tests presence, not emptiness, so "limit=" goes to wholeNumber and does not fall back to the
  // default.
  std::optional<int> limit =
      v.count("limit") ? wholeNumber(v["limit"], 1, kMaxHistoryRows) : kMaxHistoryRows;
  if (!limit)
    return badRequest("limit must be a whole number from 1 to " + std::to_string(kMaxHistoryRows));
  // Tested after the parameters, so a malformed request gets its 400 even while there is no pool.
  if (!readerPool()) return unavailable();
  auto hosts = logged(readerPool()->query(sql::kHistoryHost, {host}));
  if (!hosts) return unavailable();
  if (hosts->empty()) return {404, kText, "no such host in the history\n"};
  // A reference into hosts, which has to stay alive and unchanged until the reply is built below.
  const Row& h = (*hosts)[0];
  // The first query turns the name into a row whose leading column is the host's id; the cycles
  // are looked up by that id.
  auto rows = logged(readerPool()->query(sql::kHistoryRows, {integer(h[0]), *limit}));
  if (!rows) return unavailable();

  nlohmann::ordered_json cycles = nlohmann::ordered_json::array();
  for (const Row& row : *rows) {
    nlohmann::ordered_json c;
    c["cycle"] = integer(row[0]);
    c["ended"] = textOrNull(row[1]);
    c["dnsZone"] = textOrNull(row[2]);
    c["answered"] = isTrue(row[3]);
    c["pages"] = integer(row[4]);
    c["category"] = textOrNull(row[5]);
    c["change"] = textOrNull(row[6]);
    cycles.push_back(std::move(c));
  }
  nlohmann::ordered_json reply;
  reply["host"] = h[1].value_or("");
  reply["zone"] = textOrNull(h[2]);
  // idOrNull keeps a missing cycle as null, where integer() would report cycle 0.
  reply["firstCycle"] = idOrNull(h[3]);
  reply["firstSeen"] = textOrNull(h[4]);
  reply["lastCycle"] = idOrNull(h[5]);
  reply["lastSeen"] = textOrNull(h[6]);
  reply["answered"] = isTrue(h[7]);
  reply["cycles"] = std::move(cycles);
  return json(reply);
}

Reply changes(const Params& params) {
  std::map<std::string, std::string> v;
  if (auto error = readParams(params, {"since", "zone"}, v)) return badRequest(*error);
  // A missing since means cycle, but an empty "since=" is kept as given and refused by the check
  // below.
  const std::string since = v.count("since") ? v["since"] : "cycle";
  if (since != "cycle" && since != "day" && since != "week")
    return badRequest("since must be cycle, day or week");
  std::optional<std::string> zone = zoneParam(v);
  if (!zone) return badRequest("zone must be valid UTF-8");
  if (!readerPool()) return unavailable();
  std::optional<Window> w = window(since);
  if (!w) return unavailable();

  nlohmann::ordered_json kinds;
  // Created up front so that a kind without events is sent as an empty array and not as null.
  for (const char* kind : {"new", "gone", "back"}) kinds[kind] = nlohmann::ordered_json::array();
  nlohmann::ordered_json pages = nlohmann::ordered_json::array();
  // With no cycle in the window both queries are skipped, and the reply is a 200 with empty lists.
  if (w->last >= w->first) {
    auto changed = logged(readerPool()->query(
        sql::kHostChanges, {w->first, w->last, "new,gone,back", *zone, kMaxChanges}));
    auto added =
        logged(readerPool()->query(sql::kNewPages, {w->first, w->last, *zone, kMaxChanges}));
    if (!changed || !added) return unavailable();
    // The change column picks the array, so its values must match the three keys made above; NULL
    // is filed under new.
    for (const Row& row : *changed) kinds[row[2].value_or("new")].push_back(hostChange(row));
    for (const Row& row : *added) pages.push_back(newPage(row));
  }
  nlohmann::ordered_json reply;
  reply["since"] = since;
  reply["zone"] = *zone;
  reply["cycles"] = std::move(w->cycles);
  reply["newHosts"] = std::move(kinds["new"]);
  reply["newPages"] = std::move(pages);
  reply["goneHosts"] = std::move(kinds["gone"]);
  reply["backHosts"] = std::move(kinds["back"]);
  return json(reply);
}

Reply strips(const Params& params) {
  std::map<std::string, std::string> v;
  if (auto error = readParams(params, {"zone", "cycles"}, v)) return badRequest(*error);
  std::optional<std::string> zone = zoneParam(v);
  if (!zone) return badRequest("zone must be valid UTF-8");
  std::optional<int> count =
      v.count("cycles") ? wholeNumber(v["cycles"], 1, kMaxStripCycles) : kDefaultStripCycles;
  if (!count)
    return badRequest("cycles must be a whole number from 1 to " + std::to_string(kMaxStripCycles));
  if (!readerPool()) return unavailable();
  auto recent = logged(readerPool()->query(sql::kStripCycles, {*count}));
  if (!recent) return unavailable();
  std::vector<int64_t> ids;  // oldest first
  nlohmann::ordered_json cycles = nlohmann::ordered_json::array();
  // Walks the rows backwards to turn newest first into oldest first. Strips then read left to
  // right in time, and ids.front() and ids.back() are the bounds for the next query.
  for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
    ids.push_back(integer((*it)[0]));
    nlohmann::ordered_json c;
    c["cycle"] = ids.back();
    c["ended"] = textOrNull((*it)[1]);
    cycles.push_back(std::move(c));
  }
  nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
  // front() and back() are undefined on an empty vector; with no recorded cycle the reply simply
  // has two empty arrays.
  if (!ids.empty()) {
    auto rows = logged(readerPool()->query(sql::kStrips, {ids.front(), ids.back(), *zone}));
    if (!rows) return unavailable();
    for (const Row& row : *rows) {
      // One character per cycle: a, n, x, or '-' where the host has no row.
      std::map<int64_t, char> states;
      std::string_view list = row[5] ? std::string_view(*row[5]) : std::string_view();
      // Takes apart a list of cycle:state items. "41:a,42:x" first yields "41:a", storing 'a'
      // under 41, then "42:x", which has no comma after it and so empties the list. An item with
      // no colon or nothing after it is skipped, and only the first character of a state is kept.
      while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        size_t colon = item.find(':');
        if (colon != std::string_view::npos && colon + 1 < item.size())
          states[integer(std::string(item.substr(0, colon)))] = item[colon + 1];
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
      std::string strip;
      int answered = 0, recorded = 0;
      // Runs over the cycles and not over the host's states, so every strip has the same length as
      // the cycles array and position i means the same cycle in both.
      for (int64_t id : ids) {
        auto found = states.find(id);
        char state = found == states.end() ? '-' : found->second;
        strip += state;
        if (state != '-') ++recorded;
        if (state == 'a') ++answered;
      }
      nlohmann::ordered_json h;
      h["host"] = row[0].value_or("");
      h["zone"] = textOrNull(row[1]);
      h["strip"] = strip;
      // Cycles without a row do not count against the host: "aax-" has 2 answered of 3 recorded,
      // about 0.67. A strip of dashes alone gives 0 and avoids dividing by zero.
      h["uptime"] = recorded ? static_cast<double>(answered) / recorded : 0.0;
      // Set only if the host's cycle in this column is the newest one shown. NULL is ruled out
      // first, because integer() would turn it into 0.
      h["new"] = row[2] && integer(row[2]) == ids.back();
      // Needs the first flag not true and the second true; a NULL in the second therefore never
      // marks a host as gone.
      h["gone"] = !isTrue(row[3]) && isTrue(row[4]);
      hosts.push_back(std::move(h));
    }
  }
  nlohmann::ordered_json reply;
  reply["cycles"] = std::move(cycles);
  reply["hosts"] = std::move(hosts);
  return json(reply);
}

Reply feed(Feed kind, const Params& params) {
  std::map<std::string, std::string> v;
  if (auto error = readParams(params, {"zone"}, v)) return badRequest(*error);
  std::optional<std::string> zone = zoneParam(v);
  if (!zone) return badRequest("zone must be valid UTF-8");

  // Goes into the feed's address and its id, so changing one of these names makes feed readers see
  // a different feed.
  const char* name = kind == Feed::NewHosts   ? "new-hosts"
                     : kind == Feed::NewPages ? "new-pages"
                                              : "host-changes";
  const char* title = kind == Feed::NewHosts   ? "New hosts"
                      : kind == Feed::NewPages ? "New pages"
                                               : "Hosts that stopped or started answering";
  if (!readerPool()) return unavailable();
  // The bounds 0 to INT64_MAX span all cycles: a feed is limited by its number of entries, not by
  // a window as changes() is.
  Result<std::vector<Row>> rows =
      kind == Feed::NewPages ? logged(readerPool()->query(
                                   sql::kNewPages, {int64_t{0}, INT64_MAX, *zone, kFeedEntries}))
                             : logged(readerPool()->query(
                                   sql::kHostChanges, {int64_t{0}, INT64_MAX,
                                                       kind == Feed::NewHosts ? "new" : "gone,back",
                                                       *zone, kFeedEntries}));
  if (!rows) return unavailable();

  const std::string self =
      std::string("/feeds/") + name + ".atom" + (zone->empty() ? "" : "?zone=" + encoded(*zone));
  // The feed's own id stays the same for as long as its kind and zone do; each entry's
  // id is made of its event (kind, host or page, cycle), so a reader shows it once.
  std::string updated = "1970-01-01T00:00:00Z";
  std::string entries;
  for (const Row& row : *rows) {
    std::string id, entryTitle, link, when, summary;
    if (kind == Feed::NewPages) {
      const std::string url = row[0].value_or("");
      when = row[5].value_or(updated);
      id = "tag:zevodavu,2027:new-page/" + std::to_string(integer(row[4])) + "/" + encoded(url);
      entryTitle = row[1] && !row[1]->empty() ? *row[1] : url;
      link = "/explore?host=" + encoded(row[2].value_or(""));
      summary = "New page " + url + " on " + row[2].value_or("");
    } else {
      const std::string host = row[0].value_or("");
      const std::string change = row[2].value_or("");
      when = row[4].value_or(updated);
      // The kind of change is part of the id, so a host that goes and comes back gets two distinct
      // entries.
      id = "tag:zevodavu,2027:" + change + "-host/" + std::to_string(integer(row[3])) + "/" +
           encoded(host);
      entryTitle = change == "new"    ? "New host " + host
                   : change == "gone" ? host + " stopped answering"
                                      : host + " answers again";
      link = "/explore?host=" + encoded(host);
      summary = entryTitle + " (zone " + row[1].value_or("") + ", cycle " +
                std::to_string(integer(row[3])) + ")";
    }
    // Compares text, which finds the later time as long as the times share the layout of the 1970
    // starting value. That value remains when there are no entries, so an empty feed still carries
    // the updated element Atom requires.
    updated = std::max(updated, when);
    entries += "  <entry>\n    <id>" + xmlEscaped(id) + "</id>\n    <title>" +
               xmlEscaped(toValidUTF8(entryTitle)) + "</title>\n    <updated>" + xmlEscaped(when) +
               "</updated>\n    <link rel=\"alternate\" type=\"text/html\" href=\"" +
               xmlEscaped(link) + "\"/>\n    <summary>" + xmlEscaped(toValidUTF8(summary)) +
               "</summary>\n  </entry>\n";
  }
  // Put together after the loop because the feed's updated time stands before the entries but is
  // known only once all of them have been read.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n  <id>tag:zevodavu,2027:feed/" +
      std::string(name) + (zone->empty() ? "" : "/" + encoded(*zone)) + "</id>\n  <title>" +
      xmlEscaped(title) + (zone->empty() ? "" : " in " + xmlEscaped(*zone)) +
      "</title>\n  <updated>" + updated +
      "</updated>\n  <author><name>zevodavu</name></author>\n"
      "  <link rel=\"self\" type=\"application/atom+xml\" href=\"" +
      xmlEscaped(self) +
      "\"/>\n  <link rel=\"alternate\" type=\"text/html\" href=\"/explore\"/>\n" + entries +
      "</feed>\n";
  return {200, kAtom, std::move(body)};
}

}  // namespace explore
