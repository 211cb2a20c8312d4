// Fuzzes URL parsing, resolution and the canonical form. The input is a base URL
// and a reference separated by a newline (a control character, so never part of
// a URL that parses). Beyond crashes and sanitizer reports it checks that what we
// write back parses again to the same text, and that the canonical form is a
// fixed point: the crawler stores it and compares it with later canonical forms.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url.h"
#include "crawl/crawl.h"

namespace {

void check(bool ok, const char* what, std::string_view a, std::string_view b) {
  if (ok) return;
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, int(a.size()), a.data(),
               int(b.size()), b.data());
  std::abort();
}

// Writing a URL back and parsing that text gives the same text again.
void checkRoundTrip(const Url& url) {
  std::string text = url.str();
  auto again = parseUrl(text);
  check(again.ok(), "written URL does not parse", text, "");
  check(again->str() == text, "written URL changes when parsed again", text, again->str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view baseText = input.substr(0, newline);
  std::string_view refText =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  auto base = parseUrl(baseText);
  if (base) {
    checkRoundTrip(*base);
    (void)base->hostname();
    std::string canonical = cleanURLForDB(baseText);
    check(cleanURLForDB(canonical) == canonical, "canonical form is not a fixed point", baseText,
          canonical);
  }
  auto ref = parseUrl(refText);
  if (base && ref) {
    Url resolved = base->resolve(*ref);
    checkRoundTrip(resolved);
    (void)resolved.hostname();
  }
  if (auto value = queryUnescape(baseText)) {
    check(queryUnescape(queryEscape(*value)) == *value, "query escaping does not round-trip",
          baseText, *value);
  }
  return 0;
}
