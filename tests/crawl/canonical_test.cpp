/*
 * Checks the canonical form under which the crawler stores and compares page addresses. Each case
 * passes a raw string to cleanURLForDB and compares the returned string. The function parses the
 * URL, filters, decodes, sorts and re-encodes the query and removes the fragment, or hands back
 * the input if it does not parse. The tests look at these steps one at a time, then at a second
 * pass over the result.
 */
#include <gtest/gtest.h>

#include "crawl/crawl.h"

namespace {

// Mixes the rules in short cases. Keys are decoded before they are compared, so %73id counts as
// sid, but case matters and SID stays. A piece with a semicolon or a broken escape is dropped
// alone: x=%zz&y=1 leaves y=1. Once filtering has emptied a query its mark goes as well, whereas a
// bare "?" in the input stays. Equal keys keep their order, so a=1 precedes a=0.
TEST(CanonicalUrl, DropsIgnoredKeysSortsTheRestAndDropsTheFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/list?page=2&sort=name&x=1#top", "http://h/list?x=1"},
      {"http://h/a?sid=1", "http://h/a"},
      {"http://h/a?", "http://h/a?"},
      {"http://h/a?#x", "http://h/a?"},
      {"http://h/a#x", "http://h/a"},
      {"http://h/a?b=2&a=1&a=0", "http://h/a?a=1&a=0&b=2"},
      {"http://h/a?flag", "http://h/a?flag="},
      {"http://h/a?q=a/b c", "http://h/a?q=a%2Fb+c"},
      {"http://h/a?SID=1", "http://h/a?SID=1"},
      {"http://h/a?%73id=1", "http://h/a"},
      {"http://h/a?x=1;y=2", "http://h/a"},
      {"http://h/a?x=%zz&y=1", "http://h/a?y=1"},
      {"HTTP://Node.H:8080/Path", "http://Node.H:8080/Path"},
      {"http://h", "http://h"},
      {"http://h/", "http://h/"},
      {"http://h:port/", "http://h:port/"},
      {"http://h/a b", "http://h/a%20b"},
  };
  for (const auto& [input, canonical] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(cleanURLForDB(input), canonical);
  }
}

// Takes each ignored key in turn, with two different values and once with no "=", around a z that
// must survive. Removing only the first occurrence would leave the rest behind.
TEST(CanonicalUrl, RemovesEveryIgnoredKeyWithAllItsValues) {
  // clang-format off
  const char* keys[] = {
      "sid",       "search",                   "node",
      "s",         "highlight",                "page",
      "osid",      "mode",                     "table_nodes_showpage",
      "sort",      "start",                    "action",
      "order",     "form_search_nodes_search", "id",
      "phpsessid", "limit",                    "p",
      "view",      "offset",                   "t",
      "lang",      "direction"};
  // clang-format on
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    std::string k = key;
    EXPECT_EQ(cleanURLForDB("http://h/a?" + k + "=1&z=2&" + k + "=3&" + k), "http://h/a?z=2");
  }
  // Near misses stay: case, prefix, suffix.
  EXPECT_EQ(cleanURLForDB("http://h/a?Page=1&ids=2&pp=3"), "http://h/a?Page=1&ids=2&pp=3");
}

// The query is decoded and encoded anew, so different spellings of the same pairs end up as one
// string.
TEST(CanonicalUrl, NormalisesQueryEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      // "+" and "%20" both decode to a blank, written back as "+".
      {"http://h/?q=a%20b&r=a+b", "http://h/?q=a+b&r=a+b"},
      // Lower-case escapes come back upper-case, unreserved escapes decoded.
      {"http://h/?q=%c3%a9%7E", "http://h/?q=%C3%A9~"},
      // Empty pieces go, "=" splits at its first occurrence only.
      {"http://h/?&&a=b=c&&", "http://h/?a=b%3Dc"},
      // An empty key is still a key.
      {"http://h/?=v", "http://h/?=v"},
      // Keys sort by byte: upper case before lower case, non-ASCII last.
      {"http://h/?%C3%A9=1&b=2&B=3&a=4", "http://h/?B=3&a=4&b=2&%C3%A9=1"},
      // Values of one key keep their order even when interleaved with others.
      {"http://h/?k=3&a=0&k=1&k=2", "http://h/?a=0&k=3&k=1&k=2"},
      // Only ignored keys and malformed pieces: nothing left, no "?".
      {"http://h/?sid=1&x=%zz&a;b", "http://h/"},
  };
  for (const auto& [input, canonical] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(cleanURLForDB(input), canonical);
  }
}

// Normalising stops at the query. Dot segments, escapes, port and host capitals stay, so two
// spellings of one path remain two addresses. Raw bytes outside ASCII are still escaped on output,
// and an opaque URL gets its query sorted too.
TEST(CanonicalUrl, KeepsPathHostAndUserinfoAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@Host.Example:8443/A/%7Eb/c%2Fd?x=1",
       "https://u:p@Host.Example:8443/A/%7Eb/c%2Fd?x=1"},
      {"http://[::1]:8080/x#f", "http://[::1]:8080/x"},
      {"http://h/a/../b/./c", "http://h/a/../b/./c"},
      {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
      {"mailto:a@b?b=1&a=2#x", "mailto:a@b?a=2&b=1"},
  };
  for (const auto& [input, canonical] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(cleanURLForDB(input), canonical);
  }
}

// Nothing is half cleaned: when parsing fails even an ignored sid=1 and a broken fragment come
// back as they were.
TEST(CanonicalUrl, UnparsableInputComesBackUnchanged) {
  const char* cases[] = {"http://h:port/",      "http://h/%zz?sid=1", "http://a b/?sid=1",
                         "http://h/\x01?sid=1", ":nothing",           "http://h/#%zz"};
  for (const char* input : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(cleanURLForDB(input), input);
  }
}

// A stored address may be cleaned again, and the result must still match the stored key. The
// inputs are chosen to change on the first pass, as with "+" for a blank or the "=" added after a
// bare key.
TEST(CanonicalUrl, IsStableUnderASecondPass) {
  const char* cases[] = {"http://h/list?page=2&sort=name&x=1#top", "http://h/a b?q=a/b c&b=%zz",
                         "http://h/%7Ea?z=%c3%a9&y", "http://h/a?"};
  for (const char* input : cases) {
    SCOPED_TRACE(input);
    std::string once = cleanURLForDB(input);
    // Compares with the first result, not with the input, which may differ from both.
    EXPECT_EQ(cleanURLForDB(once), once);
  }
}

}  // namespace
