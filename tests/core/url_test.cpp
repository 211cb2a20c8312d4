/*
 * Pins down how a URL string is split, resolved against a base and written back, and how
 * form-style query text is escaped. The tests are tables of literal inputs: each row goes through
 * parseUrl, then its fields, its hostname or its str() are compared, and the resolve tests feed
 * two parsed URLs into resolve. Much of what they guard is that a URL remembers its written
 * spelling beside its decoded parts, so %2F and a plain slash stay distinct. Rows run under a
 * trace naming the input, so a failure in the middle of a table can be found.
 */
#include <gtest/gtest.h>

#include "core/url.h"

namespace {

// One row holds an input and what each part must become. Host and path are expected decoded, the
// query raw, and an absent part is an empty string. A row therefore cannot tell an absent
// authority from an empty one except through str.
struct ParseCase {
  const char* input;
  const char* scheme;
  const char* host;
  const char* port;
  const char* path;
  const char* rawQuery;
  const char* str;  // written back
};

TEST(UrlParse, SplitsComponentsAndWritesThemBack) {
  // The path is decoded but str() keeps valid escapes as written: /%7Euser/a%2Fb has the path
  // /~user/a/b and still comes back with %7E and %2F. Bytes that may not stand raw are escaped on
  // output, so "/a b" becomes /a%20b. The query is neither decoded nor checked, which is why x=%zz
  // passes. The last @ ends the userinfo, so a@b@h has the host h. An empty authority is
  // remembered, so ///x does not shrink to /x.
  const ParseCase cases[] = {
      {"http://h", "http", "h", "", "", "", "http://h"},
      {"http://h/", "http", "h", "", "/", "", "http://h/"},
      {"HTTP://Node.H:8080/Path", "http", "Node.H", "8080", "/Path", "", "http://Node.H:8080/Path"},
      {"http://h?x=1", "http", "h", "", "", "x=1", "http://h?x=1"},
      {"http://h/a?q=a/b c", "http", "h", "", "/a", "q=a/b c", "http://h/a?q=a/b c"},
      {"http://h/a?x=%zz", "http", "h", "", "/a", "x=%zz", "http://h/a?x=%zz"},
      {"http://h/a b", "http", "h", "", "/a b", "", "http://h/a%20b"},
      {"http://h/caf\xC3\xA9", "http", "h", "", "/caf\xC3\xA9", "", "http://h/caf%C3%A9"},
      {"http://h/%7Euser/a%2Fb", "http", "h", "", "/~user/a/b", "", "http://h/%7Euser/a%2Fb"},
      {"http://h/a%20b", "http", "h", "", "/a b", "", "http://h/a%20b"},
      {"http://h/a!b(c)*", "http", "h", "", "/a!b(c)*", "", "http://h/a!b(c)*"},
      {"http://[::1]:8080/x", "http", "[::1]", "8080", "/x", "", "http://[::1]:8080/x"},
      {"http://[fe80::1%25en0]/", "http", "[fe80::1%en0]", "", "/", "", "http://[fe80::1%25en0]/"},
      {"http://[::1%25%2F%C3%A9]/", "http", "[::1%/\xC3\xA9]", "", "/", "",
       "http://[::1%25%2F%C3%A9]/"},
      {"http://h%C3%A9.net/", "http", "h\xC3\xA9.net", "", "/", "", "http://h%C3%A9.net/"},
      {"http://h\xC3\xA9.net/", "http", "h\xC3\xA9.net", "", "/", "", "http://h%C3%A9.net/"},
      {"http://u:p%40w@h:81/", "http", "h", "81", "/", "", "http://u:p%40w@h:81/"},
      {"http://a@b@h/", "http", "h", "", "/", "", "http://a@b@h/"},
      {"//host/p", "", "host", "", "/p", "", "//host/p"},
      {"file:///etc/hosts", "file", "", "", "/etc/hosts", "", "file:///etc/hosts"},
      {"http:/p", "http", "", "", "/p", "", "http:/p"},
      {"/a/../b", "", "", "", "/a/../b", "", "/a/../b"},
      {"a/b", "", "", "", "a/b", "", "a/b"},
      {"///x", "", "", "", "/x", "", "///x"},
      {"?q", "", "", "", "", "q", "?q"},
      {"", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parseUrl(c.input);
    // Stops the test on a refused input, because the lines below dereference the result.
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rawQuery, c.rawQuery);
    EXPECT_EQ(url->str(), c.str);
  }
}

// Covers the parts that the table above has no column for.
TEST(UrlParse, KeepsUserinfoQueryMarkAndFragment) {
  auto url = parseUrl("http://user:pw@h/a?#frag%20x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->userinfo, "user:pw");
  // A question mark with nothing after it leaves rawQuery empty, so this flag is what lets str()
  // write the mark back.
  EXPECT_TRUE(url->forceQuery);
  EXPECT_EQ(url->fragment, "frag x");
  EXPECT_EQ(url->str(), "http://user:pw@h/a?#frag%20x");

  // The first mark starts the query and the second is its content. The query is not empty, so no
  // flag is needed.
  auto noMark = parseUrl("http://h/a??");
  ASSERT_TRUE(noMark);
  EXPECT_FALSE(noMark->forceQuery);
  EXPECT_EQ(noMark->rawQuery, "?");

  auto fragmentOnly = parseUrl("#f");
  ASSERT_TRUE(fragmentOnly);
  EXPECT_FALSE(fragmentOnly->isAbsolute());
  EXPECT_EQ(fragmentOnly->fragment, "f");
  EXPECT_EQ(fragmentOnly->str(), "#f");

  auto emptyFragment = parseUrl("http://h/#");
  ASSERT_TRUE(emptyFragment);
  EXPECT_EQ(emptyFragment->fragment, "");
  EXPECT_FALSE(parseUrl("http://h/")->fragment);
}

// After a scheme, a rest that does not start with a slash is kept whole in opaque instead of being
// split into host and path. Thus h:8080/x is read as scheme h with the rest 8080/x, not as a host
// with a port.
TEST(UrlParse, OpaqueUrlsKeepTheirRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:a@b", "a@b"},
      {"javascript:void(0)", "void(0)"},
      {"JavaScript:alert('a b')", "alert('a b')"},
      {"tel:+30-210", "+30-210"},
      {"h:8080/x", "8080/x"},
  };
  for (const auto& [input, opaque] : cases) {
    SCOPED_TRACE(input);
    auto url = parseUrl(input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->opaque, opaque);
    EXPECT_FALSE(url->hasAuthority);
    EXPECT_TRUE(url->hostname().empty());
  }
  // Only the scheme changes case; the rest is written back untouched.
  EXPECT_EQ(parseUrl("JavaScript:void(0)")->str(), "javascript:void(0)");
  // The query and fragment are still split off an opaque URL and joined again on output.
  EXPECT_EQ(parseUrl("mailto:a@b?subject=x#y")->str(), "mailto:a@b?subject=x#y");
}

// Pairs each refused input with a piece of its error text. Escapes are checked in the path,
// fragment, userinfo and host, but not in the query. A host has a stricter rule: %41 is refused
// although it is well formed, while the table above accepts %C3%A9.
TEST(UrlParse, RefusesWhatCannotBeAUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/a\x01", "control character"},
      {"http://h/a\x7f", "control character"},
      {"http://h/\tx", "control character"},
      {"http://h/a\nb", "control character"},
      {"http://h:port/", "invalid port \":port\" after host"},
      {"http://h:80a/", "invalid port"},
      {"http://a:b:80/", "invalid port \":b:80\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/%4", "invalid URL escape \"%4\""},
      {"http://h/a%", "invalid URL escape \"%\""},
      {"http://h/a#%x", "invalid URL escape"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://a{b/", "invalid character \"{\" in host name"},
      {"http://a%41/", "invalid URL escape \"%41\""},
      {"http://[::g]/", "invalid character \"g\" in host name"},
      {"http://[::1%25a b]/", "invalid character \" \" in host name"},
      {"http://a^b@h/", "invalid userinfo"},
      {"http://a%zz@h/", "invalid URL escape"},
      {":foo", "missing protocol scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto url = parseUrl(input);
    EXPECT_FALSE(url);
    // Looks for a substring, so a row may give only the telling part of the message.
    EXPECT_NE(url.error().find(message), std::string::npos) << url.error();
  }
}

TEST(UrlParse, HostnameDropsPortAndBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://Node.H:8080/", "Node.H"},
      {"http://[::1]:8080/", "::1"},
      {"http://[::1]/", "::1"},
      {"https://u:p@sub.h.:8443/x", "sub.h."},
      {"http://10.0.0.1:80", "10.0.0.1"},
      {"http://h:/", "h"},
      {"/relative", ""},
  };
  for (const auto& [input, hostname] : cases) {
    SCOPED_TRACE(input);
    auto url = parseUrl(input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->hostname(), hostname);
  }
}

// The normal and abnormal examples of RFC 3986 section 5.4, and a few more.
TEST(UrlResolve, FollowsRfc3986) {
  // The added rows show where written and decoded forms matter. In x%2Fy/../z the escaped slash
  // does not split the segment, so ".." removes x%2Fy whole and leaves /b/c/z; likewise %2E%2E is
  // an ordinary name. A bare "?" replaces the base's query with an empty one, and "///g" brings
  // its own empty authority, so the base's host is not used. "http:g" stays opaque although its
  // scheme equals the base's.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"///g", "http:///g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"?", "http://a/b/c/d;p?"},
      {"HTTPS://X/./y/../z", "https://X/z"},
      {"//u@[::1]:81/a/./b", "http://u@[::1]:81/a/b"},
      {"a b", "http://a/b/c/a%20b"},
      {"%2E%2E/g", "http://a/b/c/%2E%2E/g"},
      {"x%2Fy/../z", "http://a/b/c/z"},
      {"mailto:x@y", "mailto:x@y"},
      {"javascript:void(0)", "javascript:void(0)"},
  };
  // One base serves the whole table. Its last segment "d;p" is replaced by a relative path but
  // kept when the reference has only a query or fragment.
  auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    auto ref = parseUrl(reference);
    ASSERT_TRUE(ref);
    // Compares the written form, so escapes and empty marks are checked together with the path.
    EXPECT_EQ(base->resolve(*ref).str(), expected);
  }
}

TEST(UrlResolve, HandlesBasesWithoutPathAndOpaqueBases) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  };
  const Case cases[] = {
      {"http://h", "a", "http://h/a"},
      {"http://h", "", "http://h"},
      {"http://h", "?x", "http://h?x"},
      {"http://h", "#top", "http://h#top"},
      {"http://h/a#old", "", "http://h/a"},
      {"http://h/a#old", "#new", "http://h/a#new"},
      {"http://h/a/b%2Fc", "", "http://h/a/b%2Fc"},
      {"http://h/a/b%2Fc", "?x", "http://h/a/b%2Fc?x"},
      {"http://h/%7Ea/b", "c", "http://h/%7Ea/c"},
      {"https://h/x", "//other/y", "https://other/y"},
      {"mailto:a@b", "?subject=x", "mailto:a@b?subject=x"},
      {"mailto:a@b", "c", "mailto:c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    auto base = parseUrl(c.base);
    auto ref = parseUrl(c.reference);
    // Both must have parsed before either is dereferenced.
    ASSERT_TRUE(base && ref);
    EXPECT_EQ(base->resolve(*ref).str(), c.expected);
  }
}

// resolve must carry both forms of the path. b%20c/../d%41 loses its first segment, leaving /a/dA
// for readers of path and /a/d%41 for str().
TEST(UrlResolve, ResolvedPathIsDecoded) {
  auto url = parseUrl("http://h/a/")->resolve(*parseUrl("b%20c/../d%41"));
  EXPECT_EQ(url.path, "/a/dA");
  EXPECT_EQ(url.str(), "http://h/a/d%41");
}

// Form rules differ from path rules: a blank becomes "+" and a slash is escaped. Escapes are
// written in upper case but read in either case.
TEST(UrlQuery, FormEncodingAndDecoding) {
  EXPECT_EQ(queryEscape("a/b c"), "a%2Fb+c");
  EXPECT_EQ(queryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(queryEscape("&=+%?#\xC3\xA9"), "%26%3D%2B%25%3F%23%C3%A9");
  // The explicit length keeps the leading NUL, at which a plain C string would end.
  EXPECT_EQ(queryEscape(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(queryUnescape("a+b%2f%2F%C3%A9"), "a b//\xC3\xA9");
  EXPECT_EQ(queryUnescape(""), "");
  // A malformed escape yields no value rather than the text as it stood, so callers can tell it
  // from an empty result, which the line before accepts.
  EXPECT_FALSE(queryUnescape("%zz"));
  EXPECT_FALSE(queryUnescape("a%"));
  EXPECT_FALSE(queryUnescape("%4"));
}

}  // namespace
