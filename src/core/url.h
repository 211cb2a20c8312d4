// One URL type for the whole daemon: RFC 3986 parsing with the leniencies the
// crawler needs, reference resolution, and serialisation back to RFC 3986 form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

struct Url {
  std::string scheme;         // lower-cased by parsing; empty for a relative reference
  std::string opaque;         // the rest of a non-hierarchical URL ("mailto:a@b" -> "a@b")
  bool hasAuthority = false;  // "//" was present
  std::optional<std::string> userinfo;  // as written
  std::string host;         // letter case kept, %XX decoded, IPv6 literal with its brackets
  std::string port;         // digits only; may be empty
  std::string path;         // percent-decoded
  std::string rawPath;      // the input's own escaping, kept when it is a valid encoding of path
  std::string rawQuery;     // without the "?"
  bool forceQuery = false;  // a "?" with nothing after it
  std::optional<std::string> fragment;  // decoded, without the "#"

  // Host without port and without the brackets of an IPv6 literal; letter case kept.
  std::string hostname() const;
  // The path in escaped form: rawPath when valid, else path re-encoded.
  std::string escapedPath() const;
  // RFC 3986 form, fragment included when present.
  std::string str() const;
  // RFC 3986 section 5.2 reference resolution (dot segments removed).
  Url resolve(const Url& reference) const;
  bool isAbsolute() const { return !scheme.empty(); }
};

// Parses an absolute URL or a relative reference. Fails on a control character, a
// malformed escape outside the query, a port that is not a number, or a character
// that may not stand in a host name; a blank in a path is accepted.
Result<Url> parseUrl(std::string_view text);

// Percent-decoding of a query key or value ("+" is a space); nullopt on a malformed escape.
std::optional<std::string> queryUnescape(std::string_view text);
// Form encoding of a query key or value: letters, digits and -_.~ stay, space becomes
// "+", every other byte %XX with upper-case hex.
std::string queryEscape(std::string_view text);
