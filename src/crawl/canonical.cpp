// The canonical URL: the one text by which the crawler knows a page (the
// visited set, the request, every URL column). Visitor-state, sorting, view and
// paging keys are dropped, the rest of the query is put into one order and one
// encoding, and the fragment goes, so that links differing only in those
// respects name one page. Scheme case is the parser's; host and path keep theirs.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url.h"
#include "crawl/crawl.h"

namespace {

// Matched exactly, letter case included, against the decoded key.
constexpr std::string_view ignoredQueryKeys[] = {
#include "ignored_query_keys.inc"
};

bool isIgnoredQueryKey(std::string_view key) {
  return std::find(std::begin(ignoredQueryKeys), std::end(ignoredQueryKeys), key) !=
         std::end(ignoredQueryKeys);
}

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on "&" only; a piece holding ";" or a malformed escape is dropped.
QueryPairs readQuery(std::string_view rawQuery) {
  QueryPairs pairs;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto key = queryUnescape(piece.substr(0, eq));
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key || !value || isIgnoredQueryKey(*key)) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

// Keys in ascending byte order, each key's values in their order of appearance.
std::string encodeQuery(QueryPairs pairs) {
  auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(pairs.begin(), pairs.end(), byKey))
    std::stable_sort(pairs.begin(), pairs.end(), byKey);
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += queryEscape(key);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

}  // namespace

std::string cleanURLForDB(std::string_view inputURL) {
  auto url = parseUrl(inputURL);
  if (!url) return std::string(inputURL);
  if (!url->rawQuery.empty()) url->rawQuery = encodeQuery(readQuery(url->rawQuery));
  url->fragment.reset();
  return url->str();
}
