// GET /api/cycles[?limit=N]: the history of scan cycles, newest first, read from
// scan_cycles. A read-only query of its own on the readers' connections (read-only, a
// time limit on every statement); the crawl never calls it.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "core/json.h"
#include "explore/explore.h"
#include "panel/api.h"
#include "store/store.h"

namespace sql {

// The column order is a contract with cycleObject, which reads by position: 0 to 3 are the times,
// outcome and duration, 4 to 12 the counts, 13 the categories. The id settles the order of equal
// end times.
inline constexpr const char* kSelectScanCycles =
    "SELECT extract(epoch FROM started), extract(epoch FROM ended), outcome, duration_seconds, "
    "active, dead, skipped, media, links_dropped, classified, provider_failures, zones, hosts, "
    "categories FROM scan_cycles ORDER BY ended DESC, id DESC LIMIT $1";

}  // namespace sql

namespace panel {

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1000;

// Without the argument the default applies; nullopt marks a bad value, which handleCycles answers
// with a 400. When the argument is repeated, the first one counts.
std::optional<int64_t> limitOf(const Request& r) {
  const std::string* limit = nullptr;
  for (const auto& [name, value] : r.query)
    if (name == "limit" && !limit) limit = &value;
  if (!limit) return kDefaultLimit;
  int64_t n = 0;
  const std::string& text = *limit;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "50x"; an empty text or a number too large for int64_t sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxLimit)
    return std::nullopt;
  return n;
}

// Seconds since the epoch as local time with its offset: "2026-03-05T07:09:02+02:00".
std::string localTimestamp(const std::optional<std::string>& epoch) {
  // floor drops the fraction of a second; a null column becomes the epoch itself.
  const std::time_t t = static_cast<std::time_t>(std::floor(std::stod(epoch.value_or("0"))));
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  const int offset = static_cast<int>(tm.tm_gmtoff / 60);  // minutes east of UTC
  char zone[16];
  // The sign is printed apart from the absolute values, so an offset of -210 gives "-03:30" and
  // one of -30 still shows its minus as "-00:30".
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                std::abs(offset) % 60);
  return std::string(text) + zone;
}

int64_t integer(const std::optional<std::string>& value) {
  return value ? std::stoll(*value) : 0;
}

nlohmann::ordered_json cycleObject(const Row& row) {
  nlohmann::ordered_json cycle = nlohmann::ordered_json::object();
  cycle["started"] = localTimestamp(row[0]);
  cycle["ended"] = localTimestamp(row[1]);
  cycle["outcome"] = row[2].value_or("");
  // Rounded to milliseconds: 12.34567 becomes 12.346.
  cycle["durationSeconds"] = std::round(std::stod(row[3].value_or("0")) * 1000) / 1000;
  const char* counts[] = {"active",       "dead",       "skipped",          "media",
                          "linksDropped", "classified", "providerFailures", "zones",
                          "hosts"};
  // counts[0] takes row[4] and counts[8] takes row[12], so a new name needs its column at the
  // matching place in the query.
  for (size_t i = 0; i < std::size(counts); ++i) cycle[counts[i]] = integer(row[4 + i]);
  // jsonb keeps its own key order; the reply lists categories by name, as /api/stats does.
  nlohmann::json stored = nlohmann::json::parse(row[13].value_or("{}"), nullptr, false);
  nlohmann::ordered_json categories = nlohmann::ordered_json::object();
  // Text that does not parse gives a discarded value instead of an exception; that is no object,
  // so the categories stay empty.
  if (stored.is_object())
    for (const auto& [name, count] : stored.items())
      if (count.is_number_integer()) categories[name] = count.get<int64_t>();
  cycle["categories"] = std::move(categories);
  return cycle;
}

}  // namespace

Reply handleCycles(const Request& r) {
  const std::optional<int64_t> limit = limitOf(r);
  if (!limit)
    return {400, "text/plain; charset=utf-8", "400 limit must be a whole number from 1 to 1000\n",
            true};
  Pool* readers = explore::connections();
  if (!readers) return {503, "text/plain; charset=utf-8", "503 cycle history unavailable\n", true};
  auto result = readers->query(sql::kSelectScanCycles, {*limit});
  if (!result) return {503, "text/plain; charset=utf-8", "503 cycle history unavailable\n", true};

  nlohmann::ordered_json cycles = nlohmann::ordered_json::array();
  // cycleObject indexes up to 13 without a check of its own, so a row of another width is left
  // out.
  for (const Row& row : *result)
    if (row.size() == 14) cycles.push_back(cycleObject(row));
  return {200, "text/plain; charset=utf-8", encodeCompact(cycles) + "\n", false};
}

}  // namespace panel
