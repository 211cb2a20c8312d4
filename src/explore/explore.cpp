// Search, host directory and cycle history. Requests are checked here, before the index
// or any statement, each route's query string by the one reader of them all
// (readParams). A query text is taken apart into words, phrases and prefixes
// (parseQuery), which the search index turns into query objects, so nothing typed into
// it is read as query syntax. Every failure is a one-line 400 (the request) or 503 (the
// index or the database), never a 500.
#include "explore/explore.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "core/text.h"
#include "explore/readers.h"
#include "explore/statements.h"
#include "search/search.h"
#include "store/store.h"

namespace explore {

extern const unsigned char kExploreHtml[];
// The array's length is not part of its declaration above, so page() copies by this size.
extern const size_t kExploreHtmlSize;

namespace {

// Set by open() before the panel serves (tests open it again for another database).
std::unique_ptr<Pool> readers;

// Each reader is served by a handful of threads, so a connection is rarely waited for;
// when the database hangs, a request gives up on one after this and answers 503.
constexpr std::chrono::seconds kConnectionWait{5};

// A failing database fails every request: one line a minute for each kind, with the
// count held back, keeps the live log readable.
LogThrottle searchFailures, directoryFailures;

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

Reply badRequest(const std::string& text) {
  return {400, kText, text + "\n"};
}
Reply unavailable(const std::string& text) {
  return {503, kText, text + "\n"};
}

// nullopt means the text is no flag at all, which the callers refuse. Empty text is false, so
// "all=" works like leaving it out. The match is exact: "TRUE" is refused.
std::optional<bool> flag(const std::string& text) {
  if (text == "1" || text == "true" || text == "yes") return true;
  if (text.empty() || text == "0" || text == "false" || text == "no") return false;
  return std::nullopt;
}

// In UTF-8 the bytes after a character's first have the form 10xxxxxx, so counting the other bytes
// counts characters: an e with an acute accent is C3 A9 and counts once. This holds for valid
// UTF-8 only, which search() checks before.
size_t codePoints(std::string_view text) {
  return std::count_if(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// Matches ASCII blanks only, whatever the locale, so no byte of a multi-byte character can split a
// word.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

nlohmann::ordered_json textArray(const std::vector<std::string>& texts) {
  // Made an array explicitly, so that an empty list is written as [] and not as null.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& t : texts) array.push_back(t);
  return array;
}

nlohmann::ordered_json textOrNull(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// NULL, text that is no number and a value out of range all become 0, so one odd column cannot
// fail a whole reply. Whole numbers pass through a double, which is exact up to 2^53.
double number(const std::optional<std::string>& text) {
  if (!text) return 0;
  try {
    return std::stod(*text);
  } catch (const std::exception&) {
    return 0;
  }
}

// Counts by name; pages without one (no category yet, no zone) are left out.
nlohmann::ordered_json counts(const search::Counts& byName) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, count] : byName)
    if (!name.empty()) out[name] = count;
  return out;
}

// Takes off every trailing dot, so "." becomes empty, which hosts() treats as no filter on its
// zone list.
std::string withoutTrailingDot(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

// Reads a query string for a route that knows the parameters `known`: each into
// `values`, or the reason it is refused (an unknown or repeated parameter). Every
// reader route reads its parameters here.
std::optional<std::string> readParams(const Params& params,
                                      std::initializer_list<std::string_view> known,
                                      std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : params) {
    // The name is cut to 40 bytes before it is echoed, and the cut may fall inside a character, so
    // toValidUTF8 has to come after it.
    if (std::find(known.begin(), known.end(), name) == known.end())
      return "unknown parameter: " + toValidUTF8(name.substr(0, 40));
    // emplace keeps the first value and reports the repeat. The name can be echoed whole, as it is
    // one of the known ones by now.
    if (!values.emplace(name, value).second) return "parameter given twice: " + name;
  }
  return std::nullopt;
}

// A whole number within [low, high], or nullopt.
std::optional<int> wholeNumber(const std::string& text, int low, int high) {
  int n = 0;
  // from_chars accepts no leading blank or plus sign and reports overflow as an error; the check
  // of end refuses trailing text. So "12a", " 5", "+5" and empty text all give nullopt.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || n < low || n > high)
    return std::nullopt;
  return n;
}

Pool* readerPool() {
  return readers.get();
}

// The added options limit a statement to 2000 ms and make transactions read-only by default. A
// second call destroys the earlier pool, so a pointer from readerPool() must not be kept across
// it. When opening fails, readers is null and the routes that need the database answer 503.
void open(const std::string& conninfo) {
  // Later keywords win in a libpq connection string.
  auto opened = Pool::open(conninfo +
                           " options='-c statement_timeout=2000 -c default_transaction_read_only=on"
                           " -c client_min_messages=warning -c jit=off'");
  readers = opened ? std::move(*opened) : nullptr;
  if (!readers) {
    logMsg("[❌ EXPLORE] Search connection string failed: %s", opened.error().c_str());
    return;
  }
  readers->setMaxOpenConns(8);
  readers->setMaxIdleConns(8);
  readers->setMaxWait(kConnectionWait);
}

// Each pass takes one blank, one quoted phrase or one bare word. For the text "red car" blu* sky,
// with its quotes, the result is the phrase red car, the prefix blu and the word sky.
Terms parseQuery(std::string_view text) {
  Terms terms;
  size_t i = 0;
  while (i < text.size()) {
    if (isBlank(text[i])) {
      ++i;
    } else if (text[i] == '"') {
      size_t close = text.find('"', i + 1);
      // An unclosed quote takes all the remaining text as its phrase. i then ends up at size + 1,
      // which still ends the loop.
      if (close == std::string_view::npos) close = text.size();
      std::string phrase(text.substr(i + 1, close - i - 1));
      // A phrase of blanks alone, or an empty pair of quotes, adds nothing.
      if (phrase.find_first_not_of(" \t\r\n\f\v") != std::string::npos)
        terms.phrases.push_back(std::move(phrase));
      i = close + 1;
    } else {
      // A quote ends a word even without a blank before it: ab"cd" gives the word ab and the
      // phrase cd.
      size_t end = i;
      while (end < text.size() && !isBlank(text[end]) && text[end] != '"') ++end;
      std::string word(text.substr(i, end - i));
      i = end;
      // A lone "*" stays a word. "**" loses both stars and adds nothing, so a query of just that
      // is refused as empty.
      if (word.size() > 1 && word.back() == '*') {
        while (!word.empty() && word.back() == '*') word.pop_back();
        if (!word.empty()) terms.prefixes.push_back(std::move(word));
      } else {
        terms.words.push_back(std::move(word));
      }
    }
  }
  return terms;
}

Reply search(const Params& params) {
  // Reading v[name] creates an empty entry for an absent parameter, so where absent and empty
  // differ, count() must be asked before the first v[name].
  std::map<std::string, std::string> v;
  if (auto error =
          readParams(params, {"q", "category", "host", "zone", "up", "page", "size", "all"}, v))
    return badRequest(*error);
  std::string q = v["q"];
  // A text that toValidUTF8 changes was not valid. This has to come before codePoints, which
  // counts characters by their lead bytes.
  if (toValidUTF8(q) != q) return badRequest("q is not valid UTF-8");
  if (codePoints(q) > kMaxQueryChars)
    return badRequest("q is longer than " + std::to_string(kMaxQueryChars) + " characters");
  for (char& c : q)  // control characters separate words
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  Terms terms = parseQuery(q);
  if (terms.words.empty() && terms.phrases.empty() && terms.prefixes.empty())
    return badRequest("q is empty");
  // Without the parameter the page is 1, but "page=" is present and empty, so wholeNumber refuses
  // it.
  std::optional<int> page = v.count("page") ? wholeNumber(v["page"], 1, kMaxPage) : 1;
  if (!page) return badRequest("page must be a whole number from 1 to " + std::to_string(kMaxPage));
  std::optional<int> size =
      v.count("size") ? wholeNumber(v["size"], 1, kMaxPageSize) : kDefaultPageSize;
  if (!size)
    return badRequest("size must be a whole number from 1 to " + std::to_string(kMaxPageSize));
  std::optional<bool> all = flag(v["all"]);
  if (!all) return badRequest("all must be 1 or 0");
  // Three states. An explicit value wins over all; with none, all=1 leaves it unset, and otherwise
  // it is true. "up=" counts as none.
  std::optional<bool> up;
  if (v.count("up") && !v["up"].empty()) {
    up = flag(v["up"]);
    if (!up) return badRequest("up must be 1 or 0");
  } else if (!*all) {
    up = true;  // pages whose last fetch failed only when asked for
  }
  for (const char* name : {"category", "host", "zone"})
    if (toValidUTF8(v[name]) != v[name])
      return badRequest("category, host and zone must be valid UTF-8");

  search::Progress progress = search::progress();
  if (!progress.ready) {
    // A total above zero tells an index still being built, whose progress can be shown, from one
    // that is not there.
    if (progress.total > 0)
      return unavailable("search index is being built (" + std::to_string(progress.done) + " of " +
                         std::to_string(progress.total) + " pages)");
    return unavailable("search index is not available");
  }
  // The fields are filled by position, so this order must follow the declaration of search::Query.
  // Pages count from 1 and the offset from 0: page 3 with 20 a page skips (3 - 1) * 20 = 40 hits.
  search::Query query{std::move(terms.words),
                      std::move(terms.phrases),
                      std::move(terms.prefixes),
                      v["category"],
                      v["host"],
                      v["zone"],
                      up,
                      (*page - 1) * *size,
                      *size};
  search::Found found;
  try {
    found = search::find(query);
  } catch (const std::exception& e) {
    // The detail goes to the throttled log; the caller gets a fixed text instead of the
    // exception's.
    logThrottled(searchFailures, "EXPLORE", "Search", e.what());
    return unavailable("search failed: the index could not be read");
  }
  // parseQuery did find terms, but the index found no usable word in them. That is answered as a
  // bad request, so it is not mistaken for a search without hits.
  if (!found.searched)
    return badRequest("q has no words to search for (only signs, or words over 64 bytes)");

  // An explicit array, so a search without hits replies with [] and not with null.
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const search::Hit& hit : found.hits) {
    nlohmann::ordered_json r;
    r["url"] = hit.url;
    r["title"] = textOrNull(hit.title);
    r["summary"] = textOrNull(hit.summary);
    r["category"] = textOrNull(hit.category);
    r["score"] = hit.score;
    r["snippet"] = hit.snippet;
    r["lastCrawled"] = textOrNull(hit.lastCrawled);
    r["host"] = hit.host;
    r["zone"] = hit.zone;
    r["up"] = hit.up;
    r["also"] = hit.also;
    results.push_back(std::move(r));
  }
  nlohmann::ordered_json reply;
  // The text as it was searched, with its control characters already turned into spaces.
  reply["query"] = q;
  reply["total"] = found.total;
  reply["totalExact"] = found.totalExact;
  reply["page"] = *page;
  reply["results"] = std::move(results);
  // The same counts appear again as facets.category below; the two must stay equal.
  reply["categories"] = counts(found.categories);
  nlohmann::ordered_json facets;
  facets["category"] = counts(found.categories);
  facets["zone"] = counts(found.zones);
  facets["up"] = counts(found.ups);
  reply["facets"] = std::move(facets);
  reply["facetsExact"] = found.facetsExact;
  reply["didYouMean"] = textOrNull(found.didYouMean);
  reply["partial"] = found.partial;
  return {200, kJson, encodeCompact(reply) + "\n"};
}

Reply hosts(const Params& params) {
  std::map<std::string, std::string> v;
  if (auto error = readParams(params, {"zone"}, v)) return badRequest(*error);
  std::string zone = withoutTrailingDot(v["zone"]);
  if (toValidUTF8(zone) != zone) return badRequest("zone must be valid UTF-8");
  if (!readers) return unavailable("the directory is not available: no database");

  // Read in full even when one zone is asked for, because finding a zone's delegations takes the
  // names of all the others.
  auto zones = readers->query(sql::kZones);
  // Runs only after the zones were read. Otherwise an empty success stands in for it, and the
  // check below reports the error of the first statement.
  auto records =
      zones ? readers->query(sql::kHosts, {zone}) : Result<std::vector<Row>>(std::vector<Row>{});
  if (!zones || !records) {
    std::string error = zones ? records.error() : zones.error();
    logThrottled(directoryFailures, "EXPLORE", "Directory", error);
    return unavailable("the directory failed: the database did not answer");
  }

  // A zone the crawl harvested without being told to is a delegation of the nearest
  // harvested zone above it. The pseudo-zones of submitted and discovered hosts have
  // no place in the tree.
  std::set<std::string> configured;
  {
    // The block lets go of the configuration as soon as the names are copied, before the tree is
    // built.
    const auto live = cfg.read();
    if (live->ZoneNames)
      for (const auto& z : *live->ZoneNames) configured.insert(withoutTrailingDot(z));
  }
  std::set<std::string> names;
  for (const Row& row : *zones) names.insert(row[0].value_or(""));
  std::map<std::string, std::vector<std::string>> delegations;
  // A set runs in sorted order, so each parent's list of delegations comes out sorted as well.
  for (const std::string& name : names) {
    if (configured.count(name) || name == "custom_submissions" || name == "auto_discovered")
      continue;
    // Drops one label at a time from the left, so the first match is the nearest parent: for
    // a.b.example.org it tries b.example.org, then example.org, then org. A zone with no harvested
    // parent is listed under none.
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      std::string parent = name.substr(dot + 1);
      if (names.count(parent)) {
        delegations[parent].push_back(name);
        break;
      }
    }
  }

  nlohmann::ordered_json zoneList = nlohmann::ordered_json::array();
  for (const Row& row : *zones) {
    std::string name = row[0].value_or("");
    // Filtered only now, after the tree is built, so that the one zone asked for still shows its
    // delegations.
    if (!zone.empty() && name != zone) continue;
    nlohmann::ordered_json z;
    z["zone"] = name;
    z["server"] = row[1].value_or("");
    z["lastSynced"] = textOrNull(row[2]);
    z["delegations"] = textArray(delegations[name]);
    zoneList.push_back(std::move(z));
  }
  nlohmann::ordered_json hostList = nlohmann::ordered_json::array();
  for (const Row& row : *records) {
    nlohmann::ordered_json h;
    h["host"] = row[1].value_or("");
    h["zone"] = row[0].value_or("");
    h["recordType"] = row[2].value_or("");
    h["value"] = row[3].value_or("");
    // PostgreSQL writes a true boolean as "t" in text form; NULL counts as not up.
    h["up"] = row[4] == std::optional<std::string>("t");
    h["pages"] = static_cast<int64_t>(number(row[5]));
    h["category"] = textOrNull(row[6]);
    hostList.push_back(std::move(h));
  }
  nlohmann::ordered_json reply;
  reply["zones"] = std::move(zoneList);
  reply["hosts"] = std::move(hostList);
  return {200, kJson, encodeCompact(reply) + "\n"};
}

namespace {

constexpr int kDefaultCycles = 100;
constexpr int kMaxCycles = 1000;

// The cycle history's replies are labelled text/plain like the control API's, and its
// refusals start with their status.
Reply cycleError(unsigned status, const std::string& text) {
  return {status, kText, std::to_string(status) + " " + text + "\n"};
}

// Seconds since the epoch as local time with its offset: "2026-03-05T07:09:02+02:00".
std::string localTimestamp(const std::optional<std::string>& epoch) {
  // floor rounds down on both sides of 1970, where a cast alone would move -0.5 to 0 instead of
  // -1. NULL gives the epoch itself.
  const std::time_t t = static_cast<std::time_t>(std::floor(number(epoch)));
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is in seconds: 19800 becomes 330 minutes and prints as +05:30. The sign is written
  // by itself and the parts go through abs, so -210 minutes gives -03:30 with a single minus.
  const int offset = static_cast<int>(tm.tm_gmtoff / 60);  // minutes east of UTC
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                std::abs(offset) % 60);
  return std::string(text) + zone;
}

// Reads the row by position: 0 to 3 are the two times, the outcome and the duration, 4 to 12 the
// counts and 13 the categories as JSON. It does not check the width itself, so the caller must
// pass a row of 14 columns.
nlohmann::ordered_json cycleObject(const Row& row) {
  nlohmann::ordered_json cycle = nlohmann::ordered_json::object();
  cycle["started"] = localTimestamp(row[0]);
  cycle["ended"] = localTimestamp(row[1]);
  cycle["outcome"] = row[2].value_or("");
  // Rounds to whole milliseconds: 12.34567 becomes 12.346.
  cycle["durationSeconds"] = std::round(number(row[3]) * 1000) / 1000;
  // These names label columns 4 to 12 in this order. Moving one without the same change in
  // sql::kCycles would put it on another column's count.
  const char* counts[] = {"active",       "dead",       "skipped",          "media",
                          "linksDropped", "classified", "providerFailures", "zones",
                          "hosts"};
  for (size_t i = 0; i < std::size(counts); ++i)
    cycle[counts[i]] = static_cast<int64_t>(number(row[4 + i]));
  // jsonb keeps its own key order; the reply lists categories by name, as /api/stats does.
  nlohmann::json stored = nlohmann::json::parse(row[13].value_or("{}"), nullptr, false);
  nlohmann::ordered_json categories = nlohmann::ordered_json::object();
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object, so
  // the cycle shows empty categories. Entries whose count is not a whole number are left out.
  if (stored.is_object())
    for (const auto& [name, count] : stored.items())
      if (count.is_number_integer()) categories[name] = count.get<int64_t>();
  cycle["categories"] = std::move(categories);
  return cycle;
}

}  // namespace

Reply cycles(const Params& params) {
  std::map<std::string, std::string> v;
  if (auto error = readParams(params, {"limit"}, v)) return cycleError(400, *error);
  std::optional<int> limit =
      v.count("limit") ? wholeNumber(v["limit"], 1, kMaxCycles) : kDefaultCycles;
  if (!limit)
    return cycleError(400, "limit must be a whole number from 1 to " + std::to_string(kMaxCycles));
  if (!readers) return cycleError(503, "cycle history unavailable");
  auto rows = readers->query(sql::kCycles, {*limit});
  if (!rows) return cycleError(503, "cycle history unavailable");

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // A row of any other width is passed over, since cycleObject would read past its end or mislabel
  // its columns.
  for (const Row& row : *rows)
    if (row.size() == 14) list.push_back(cycleObject(row));
  return {200, kText, encodeCompact(list) + "\n"};
}

namespace {

constexpr int kDefaultHostPageSize = 50;
constexpr int kMaxHostPages = 500;    // pages of the host's page list
constexpr int kLinkingHosts = 50;     // hosts listed as linking to it
constexpr int kLinksCounted = 10000;  // links to it read to count them, at most

// The host route's refusals are JSON, one line: {"error":"..."}.
Reply hostError(unsigned status, const std::string& text) {
  nlohmann::ordered_json error;
  error["error"] = text;
  return {status, kJson, encodeCompact(error) + "\n"};
}

// Accepts each byte of a multi-byte UTF-8 character, so names with non-ASCII letters pass;
// hostName checks the encoding first. The cast is needed because isalnum is undefined for negative
// values.
bool isNameByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
         (static_cast<unsigned char>(c) & 0x80);
}

}  // namespace

// Checks length, encoding and labels, then returns the name through lowerHostName. One trailing
// dot is dropped, so "example.org." is accepted, while ".", ".a", "a..b" and "a.." give nullopt.
std::optional<std::string> hostName(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxHostNameBytes) return std::nullopt;
  if (toValidUTF8(std::string(text)) != text) return std::nullopt;
  // Bytes of the current label so far, so a two-byte character counts twice towards the limit.
  // Zero at a dot, or at the end, means an empty label.
  size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (!isNameByte(c) || ++label > kMaxHostLabelBytes) {
      return std::nullopt;
    }
  }
  if (label == 0) return std::nullopt;
  return lowerHostName(text);
}

Reply host(const Params& params) {
  std::map<std::string, std::string> v;
  if (auto error = readParams(params, {"name", "page", "size"}, v)) return hostError(400, *error);
  std::optional<std::string> name = hostName(v["name"]);
  if (!name) return hostError(400, "name must be a host name");
  std::optional<int> page = v.count("page") ? wholeNumber(v["page"], 1, kMaxHostPages) : 1;
  if (!page)
    return hostError(400, "page must be a whole number from 1 to " + std::to_string(kMaxHostPages));
  std::optional<int> size =
      v.count("size") ? wholeNumber(v["size"], 1, kMaxPageSize) : kDefaultHostPageSize;
  if (!size)
    return hostError(400, "size must be a whole number from 1 to " + std::to_string(kMaxPageSize));
  if (!readers) return hostError(503, "the directory is not available: no database");

  // The statements run in turn, each only if the one before succeeded. A skipped one holds an
  // empty success, so the loop below finds and logs just the one that failed.
  auto summary = readers->query(sql::kHost, {*name});
  // No row means an unknown host, so the other statements are not run for it.
  if (summary && summary->empty()) return hostError(404, "no such host: " + *name);
  auto records = summary ? readers->query(sql::kHostRecords, {*name})
                         : Result<std::vector<Row>>(std::vector<Row>{});
  auto pages = records ? readers->query(sql::kHostPages, {*name, (*page - 1) * *size, *size})
                       : Result<std::vector<Row>>(std::vector<Row>{});
  auto linking = pages ? readers->query(sql::kHostLinkedFrom, {*name, kLinkingHosts, kLinksCounted})
                       : Result<std::vector<Row>>(std::vector<Row>{});
  for (const auto* result : {&summary, &records, &pages, &linking})
    if (!*result) {
      logThrottled(directoryFailures, "EXPLORE", "Directory", result->error());
      return hostError(503, "the directory failed: the database did not answer");
    }
  // front() needs a row, and there is one: an empty summary was answered with 404 above and a
  // failed one with 503.
  const Row& row = summary->front();

  nlohmann::ordered_json recordList = nlohmann::ordered_json::array();
  nlohmann::ordered_json aliases = nlohmann::ordered_json::array();
  for (const Row& r : *records) {
    nlohmann::ordered_json record;
    // Column 0 tells the two kinds of row apart: an alias uses columns 1 and 4, a host and its
    // zone, and any other row columns 2 to 4, a type, a value and a zone.
    if (r[0] == std::optional<std::string>("alias")) {
      record["host"] = r[1].value_or("");
      record["zone"] = r[4].value_or("");
      aliases.push_back(std::move(record));
    } else {
      record["recordType"] = r[2].value_or("");
      record["value"] = r[3].value_or("");
      record["zone"] = r[4].value_or("");
      recordList.push_back(std::move(record));
    }
  }
  nlohmann::ordered_json pageList = nlohmann::ordered_json::array();
  for (const Row& r : *pages) {
    nlohmann::ordered_json p;
    p["url"] = r[0].value_or("");
    p["title"] = textOrNull(r[1]);
    p["category"] = textOrNull(r[2]);
    // Keeps a missing status as null; number() alone would turn it into 0.
    p["status"] = r[3] ? nlohmann::ordered_json(static_cast<int64_t>(number(r[3])))
                       : nlohmann::ordered_json(nullptr);
    p["up"] = r[4] == std::optional<std::string>("t");
    pageList.push_back(std::move(p));
  }
  nlohmann::ordered_json linkedFrom = nlohmann::ordered_json::array();
  bool linksExact = true;
  for (const Row& r : *linking) {
    // The statement was given the same limit, so a count of 10000 in column 2 may have stopped
    // there. One such row marks the whole list as inexact; an empty list stays exact.
    if (number(r[2]) >= kLinksCounted) linksExact = false;
    nlohmann::ordered_json l;
    l["host"] = r[0].value_or("");
    l["links"] = static_cast<int64_t>(number(r[1]));
    linkedFrom.push_back(std::move(l));
  }

  nlohmann::ordered_json reply;
  reply["host"] = *name;
  reply["zone"] = row[1].value_or("");
  reply["records"] = std::move(recordList);
  reply["aliases"] = std::move(aliases);
  reply["firstSeen"] = textOrNull(row[6]);
  reply["lastSeen"] = textOrNull(row[7]);
  reply["up"] = row[2] == std::optional<std::string>("t");
  // NULL stays null in the reply, apart from false, so a reader can tell a missing value from a
  // host that did not answer.
  reply["answeredLastCycle"] =
      row[3] ? nlohmann::ordered_json(*row[3] == "t") : nlohmann::ordered_json(nullptr);
  reply["category"] = textOrNull(row[4]);
  reply["pages"] = static_cast<int64_t>(number(row[5]));
  reply["page"] = *page;
  reply["size"] = *size;
  reply["results"] = std::move(pageList);
  reply["linkedFrom"] = std::move(linkedFrom);
  reply["linkedFromExact"] = linksExact;
  return {200, kJson, encodeCompact(reply) + "\n"};
}

namespace {

// Letters, digits, '-', '.', '_' (a name), ':' and brackets (an IPv6 literal, a port).
// Nothing that would need escaping in XML or could end the address.
bool isHostHeader(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

Reply openSearch(std::string_view scheme, std::string_view host) {
  // The host is written into the XML without escaping, so this check has to come first. scheme is
  // written as given, so callers must pass text that needs no escaping.
  if (!isHostHeader(host)) return badRequest("the Host header is not a host name");
  std::string base = std::string(scheme) + "://" + std::string(host);
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
      "  <ShortName>Lumivex</ShortName>\n"
      "  <Description>Pages and hosts of the network</Description>\n"
      "  <InputEncoding>UTF-8</InputEncoding>\n"
      "  <Url type=\"text/html\" method=\"get\" template=\"" +
      base +
      "/explore?q={searchTerms}\"/>\n"
      "  <Url type=\"application/opensearchdescription+xml\" rel=\"self\" template=\"" +
      base + "/opensearch.xml\"/>\n</OpenSearchDescription>\n";
  return {200, "application/opensearchdescription+xml; charset=utf-8", std::move(body)};
}

namespace {

// A language range of Accept-Language: "*", or 1-8 letters, then any number of "-" and
// 1-8 letters or digits.
bool isLanguageRange(std::string_view range) {
  if (range == "*") return true;
  bool first = true;
  while (true) {
    const size_t dash = range.find('-');
    const std::string_view subtag = range.substr(0, dash);
    // An empty subtag is what a dash at either end or a double dash leaves, so "el-", "-el" and
    // "el--GR" are refused.
    if (subtag.empty() || subtag.size() > 8) return false;
    for (char c : subtag) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // Digits are allowed from the second subtag on: "es-419" passes and "419" does not.
      if (!letter && (first || c < '0' || c > '9')) return false;
    }
    if (dash == std::string_view::npos) return true;
    range.remove_prefix(dash + 1);
    first = false;
  }
}

// A qvalue ("0", "0.5", "1.000", ...) in thousandths, or nothing when it is not one.
std::optional<int> qValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  // Five characters leave room for three digits after the dot. "1." passes too, as 1000.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Each digit is worth a tenth of the one before it: "0.75" gives 0 + 700 + 50 = 750.
    value += (c - '0') * scale;
    scale /= 10;
  }
  // The digits can push a leading 1 over the top: "1.001" gives 1001 and is refused.
  if (value > 1000) return std::nullopt;
  return value;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Each entry of the list is "range" or "range;q=value" (other parameters are allowed and
// ignored); an entry that is neither is passed over, the rest still count. A range counts
// for the language of its first subtag ("el-GR" for el); "*" for each language the list
// does not name.
std::string_view pageLanguage(std::string_view acceptLanguage) {
  struct Weight {
    int q = -1;  // -1: not named
    // Position among the entries that count, used to settle a tie between equal weights.
    size_t at = 0;
  };
  Weight el, en, any;
  size_t index = 0;
  while (!acceptLanguage.empty()) {
    const size_t comma = acceptLanguage.find(',');
    std::string_view entry = trimBlanks(acceptLanguage.substr(0, comma));
    // Cuts off the entry together with its comma, so the list shrinks on each pass and the loop
    // ends.
    acceptLanguage.remove_prefix(comma == std::string_view::npos ? acceptLanguage.size()
                                                                 : comma + 1);
    if (entry.empty()) continue;
    const size_t semicolon = entry.find(';');
    const std::string_view range = trimBlanks(entry.substr(0, semicolon));
    // A range without q weighs 1000, the highest. An empty q marks the entry as malformed, which
    // ends the parameter loop and skips the entry below.
    std::optional<int> q = 1000;
    if (semicolon != std::string_view::npos) {
      std::string_view rest = entry.substr(semicolon + 1);
      while (q && !rest.empty()) {
        const size_t next = rest.find(';');
        const std::string_view parameter = trimBlanks(rest.substr(0, next));
        rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
        // The last q given wins. Another parameter with an equals sign is ignored, but one without
        // it spoils the entry, so "el;x" is passed over while "el;x=1" counts in full.
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
            parameter[1] == '=')
          q = qValue(parameter.substr(2));
        else if (parameter.find('=') == std::string_view::npos)
          q = std::nullopt;
      }
    }
    if (!q || !isLanguageRange(range)) continue;
    const size_t dash = range.find('-');
    std::string primary(range.substr(0, dash));
    std::transform(primary.begin(), primary.end(), primary.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    Weight* weight = primary == "el"   ? &el
                     : primary == "en" ? &en
                     : primary == "*"  ? &any
                                       : nullptr;
    // Strictly greater, so a language named twice keeps its higher weight, and the earlier place
    // when they are equal: "el-GR;q=0.5, el;q=0.8" leaves 800 at position 1. A weight of 0 also
    // beats -1 and so counts as named.
    if (weight && *q > weight->q) *weight = {*q, index};
    // Ranges of other languages advance the position too; entries passed over do not.
    ++index;
  }
  // "*" lends its weight and position to a language that was not named. One refused with q=0 was
  // named, so it keeps its 0.
  if (el.q < 0) el = any;
  if (en.q < 0) en = any;
  // Greek needs a weight above zero that beats English, or equals it from an earlier place. "el,
  // en;q=0.8" gives el. "en, el" gives en, and so do an empty list and "*" alone, where both share
  // one position.
  if (el.q > 0 && (el.q > en.q || (el.q == en.q && el.at < en.at))) return "el";
  return "en";
}

Reply page(bool dashboardLink, std::string_view acceptLanguage, std::string_view lang) {
  // Each request edits a copy of its own; the embedded page stays as it is.
  std::string html(reinterpret_cast<const char*>(kExploreHtml), kExploreHtmlSize);
  if (!dashboardLink) {
    // Must match the page's text byte for byte, line break and indent included. If it is not
    // found, the page goes out with the link still in it.
    static constexpr std::string_view kLink = "\n  <a class=\"back\" href=\"/\">Dashboard</a>";
    if (auto at = html.find(kLink); at != std::string::npos) html.erase(at, kLink.size());
  }
  // The page reads its language from <html lang>, and the one a browser gets without
  // lang= from data-default-lang.
  const std::string_view preferred = pageLanguage(acceptLanguage);
  // Only "el" and "en" are taken from lang; any other value, empty included, falls back to the
  // language of the header.
  const std::string_view shown = lang == "el" || lang == "en" ? lang : preferred;
  // Has to match the page's opening tag exactly; otherwise the page keeps its own tag and gets no
  // data-default-lang.
  static constexpr std::string_view kHtml = "<html lang=\"en\">";
  if (auto at = html.find(kHtml); at != std::string::npos)
    html.replace(at, kHtml.size(),
                 "<html lang=\"" + std::string(shown) + "\" data-default-lang=\"" +
                     std::string(preferred) + "\">");
  // The body depends on Accept-Language even when lang is given, because data-default-lang is
  // taken from that header.
  return {200, "text/html; charset=utf-8", std::move(html), "Accept-Language"};
}

}  // namespace explore
