// URL parsing, resolution and serialisation.
//
// The parser is deliberately lenient where crawled pages are sloppy (a blank or
// a raw non-ASCII byte in a path is taken and re-encoded on output, the query is
// never validated) and strict where a URL cannot be meant (a control character,
// a broken %-escape in path, fragment, user information or host, a port that is
// not a number, a character that cannot stand in a host name).
//
// The path is kept twice: decoded in `path`, and as written in `rawPath` when the
// input escaped it differently from our default encoding (for instance "%7E" for
// "~" or "%2F" inside a segment). Writing the URL back uses the input's own
// escaping, so a page is requested and stored under the address it was linked by.
#include "core/url.h"

#include <array>

#include "core/text.h"

namespace {

enum class Mode { kPath, kHost, kZone, kUserinfo, kQueryComponent, kFragment, kCount };

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

constexpr bool among(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether byte c must be %-escaped when written into a component of the given kind.
constexpr bool computeShouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if ((mode == Mode::kHost || mode == Mode::kZone) && among(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (among(c, "-_.~")) return false;
  if (among(c, "$&+,/:;=?@")) {
    switch (mode) {
      // The path is handled as a whole, so only "?" would change its meaning.
      case Mode::kPath:
        return c == '?';
      case Mode::kUserinfo:
        return among(c, "@/?:");
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      default:
        break;
    }
  }
  if (mode == Mode::kFragment && among(c, "!()*")) return false;
  return true;
}

using EscapeTable = std::array<std::array<bool, 256>, static_cast<size_t>(Mode::kCount)>;

constexpr EscapeTable makeEscapeTable() {
  EscapeTable table{};
  for (size_t m = 0; m < table.size(); ++m)
    for (int c = 0; c < 256; ++c)
      table[m][c] = computeShouldEscape(static_cast<unsigned char>(c), static_cast<Mode>(m));
  return table;
}

constexpr EscapeTable kEscapeTable = makeEscapeTable();

bool shouldEscape(unsigned char c, Mode mode) {
  return kEscapeTable[static_cast<size_t>(mode)][c];
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Appends text to out with every byte that the component may not hold as %XX.
void appendEscaped(std::string& out, std::string_view text, Mode mode) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  size_t plainFrom = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (!shouldEscape(c, mode)) continue;
    out.append(text.substr(plainFrom, i - plainFrom));
    plainFrom = i + 1;
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  out.append(text.substr(plainFrom));
}

std::string escape(std::string_view text, Mode mode) {
  std::string out;
  out.reserve(text.size() + 8);
  appendEscaped(out, text, mode);
  return out;
}

// Decodes %XX escapes (and "+" in a query component). Host names may escape only
// non-ASCII bytes and "%"; host names and zones may carry only the ASCII
// characters allowed in a host.
std::optional<std::string> unescape(std::string_view text, Mode mode, std::string* error) {
  bool checkEveryByte = mode == Mode::kHost || mode == Mode::kZone;
  if (!checkEveryByte &&
      text.find_first_of(mode == Mode::kQueryComponent ? "%+" : "%") == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        if (error) *error = "invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"";
        return std::nullopt;
      }
      int value = unhex(text[i + 1]) << 4 | unhex(text[i + 2]);
      bool badInHost = mode == Mode::kHost && value < 0x80 && value != '%';
      if (badInHost) {
        if (error) *error = "invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"";
        return std::nullopt;
      }
      out += static_cast<char>(value);
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      if (checkEveryByte && c < 0x80 && shouldEscape(c, mode)) {
        if (error) *error = "invalid character \"" + std::string(1, c) + "\" in host name";
        return std::nullopt;
      }
      out += static_cast<char>(c);
    }
  }
  return out;
}

// RFC 3986 appendix A pchar, plus "/" and the brackets that browsers leave alone.
bool validEncodedPath(std::string_view text) {
  for (unsigned char c : text)
    if (shouldEscape(c, Mode::kPath) && !among(c, "!$&'()*+,;=:@[]%")) return false;
  return true;
}

// Sets path and rawPath from an escaped path; fails on a malformed escape.
bool setPath(Url& url, std::string_view escaped, std::string* error) {
  bool plain = true;
  for (unsigned char c : escaped) {
    if (c == '%' || shouldEscape(c, Mode::kPath)) {
      plain = false;
      break;
    }
  }
  if (plain) {  // the common case: nothing to decode, nothing to keep
    url.path = escaped;
    url.rawPath.clear();
    return true;
  }
  auto decoded = unescape(escaped, Mode::kPath, error);
  if (!decoded) return false;
  url.path = std::move(*decoded);
  bool keepRaw = validEncodedPath(escaped) && escape(url.path, Mode::kPath) != escaped;
  url.rawPath = keepRaw ? std::string(escaped) : std::string();
  return true;
}

// A port is empty or ":" followed by digits only.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// "[" hex digits, colons and dots, optionally "%25" and a zone name, "]". The
// zone may escape any byte; the address is never escaped.
std::optional<std::string> parseIpLiteral(std::string_view literal, std::string* error) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  size_t zone = inner.find("%25");
  std::string_view address = inner.substr(0, zone);
  for (unsigned char c : address) {
    if (!isHex(c) && c != ':' && c != '.') {
      if (error) *error = "invalid character \"" + std::string(1, c) + "\" in host name";
      return std::nullopt;
    }
  }
  std::string host = "[" + std::string(address);
  if (zone != std::string_view::npos) {
    auto zoneId = unescape(inner.substr(zone), Mode::kZone, error);
    if (!zoneId) return std::nullopt;
    host += *zoneId;
  }
  host += ']';
  return host;
}

bool parseHost(std::string_view hostPort, Url& url, std::string* error) {
  std::string_view name = hostPort;
  std::string_view colonPort;
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) {
      if (error) *error = "missing ']' in host";
      return false;
    }
    name = hostPort.substr(0, close + 1);
    colonPort = hostPort.substr(close + 1);
  } else if (size_t colon = hostPort.find(':'); colon != std::string_view::npos) {
    // Only an IPv6 literal may hold a colon; outside one, the first colon starts the port.
    name = hostPort.substr(0, colon);
    colonPort = hostPort.substr(colon);
  }
  if (!validOptionalPort(colonPort)) {
    if (error) *error = "invalid port \"" + std::string(colonPort) + "\" after host";
    return false;
  }
  auto host =
      name.starts_with('[') ? parseIpLiteral(name, error) : unescape(name, Mode::kHost, error);
  if (!host) return false;
  url.host = std::move(*host);
  url.port = colonPort.empty() ? std::string() : std::string(colonPort.substr(1));
  return true;
}

bool validUserinfo(std::string_view text) {
  for (unsigned char c : text)
    if (!isAlnum(c) && !among(c, "-._:~!$&'()*+,;=%@")) return false;
  return true;
}

bool parseAuthority(std::string_view authority, Url& url, std::string* error) {
  url.hasAuthority = true;
  size_t at = authority.rfind('@');
  if (!parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), url, error))
    return false;
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    if (error) *error = "invalid userinfo";
    return false;
  }
  if (!unescape(userinfo, Mode::kUserinfo, error)) return false;
  url.userinfo = std::string(userinfo);
  return true;
}

// Splits off a leading "scheme:"; a text that does not start like a scheme has none.
bool splitScheme(std::string_view& rest, Url& url, std::string* error) {
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        if (error) *error = "missing protocol scheme";
        return false;
      }
      url.scheme.assign(rest.substr(0, i));
      for (char& s : url.scheme) s = lowerAscii(s);
      rest.remove_prefix(i + 1);
    }
    return true;
  }
  return true;
}

// The last segment of out, with the "/" before it, goes.
void dropLastSegment(std::string& out) {
  size_t slash = out.rfind('/');
  out.resize(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4, on the escaped path (so "%2E%2E" is a name, not "..").
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {
      in = "/";
      dropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

}  // namespace

std::string Url::hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

namespace {

// rawPath counts only while it still spells path (callers may have changed path).
bool rawPathStands(const Url& url) {
  if (url.rawPath.empty() || !validEncodedPath(url.rawPath)) return false;
  auto decoded = unescape(url.rawPath, Mode::kPath, nullptr);
  return decoded && *decoded == url.path;
}

void appendEscapedPath(std::string& out, const Url& url) {
  if (rawPathStands(url))
    out += url.rawPath;
  else
    appendEscaped(out, url.path, Mode::kPath);
}

}  // namespace

std::string Url::escapedPath() const {
  std::string out;
  appendEscapedPath(out, *this);
  return out;
}

std::string Url::str() const {
  std::string out;
  out.reserve(scheme.size() + host.size() + path.size() + rawQuery.size() + 16);
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority) {
      out += "//";
      if (userinfo) {
        out += *userinfo;
        out += '@';
      }
      appendEscaped(out, host, Mode::kHost);
      if (!port.empty()) {
        out += ':';
        out += port;
      }
    }
    std::string escaped = escapedPath();
    // Without an authority, "//" would start one and a colon in the first
    // segment would read as a scheme: guard both as RFC 3986 does.
    if (hasAuthority && !escaped.empty() && escaped[0] != '/')
      out += '/';
    else if (!hasAuthority && escaped.starts_with("//"))
      out += "/.";
    else if (out.empty() && escaped.substr(0, escaped.find('/')).find(':') != std::string::npos)
      out += "./";
    out += escaped;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (fragment) {
    out += '#';
    appendEscaped(out, *fragment, Mode::kFragment);
  }
  return out;
}

Url Url::resolve(const Url& reference) const {
  Url target = reference;
  if (!reference.scheme.empty() || reference.hasAuthority) {
    if (target.scheme.empty()) target.scheme = scheme;
    setPath(target, removeDotSegments(reference.escapedPath()), nullptr);
    return target;
  }
  target.scheme = scheme;
  target.hasAuthority = hasAuthority;
  target.userinfo = userinfo;
  target.host = host;
  target.port = port;
  if (reference.path.empty()) {
    if (reference.rawQuery.empty() && !reference.forceQuery) {
      target.rawQuery = rawQuery;
      target.forceQuery = forceQuery;
    }
    target.opaque = opaque;
    target.path = path;
    target.rawPath = rawPath;
    return target;
  }
  std::string refPath = reference.escapedPath();
  std::string merged;
  if (refPath.starts_with('/')) {
    merged = refPath;
  } else if (hasAuthority && path.empty()) {
    merged = "/" + refPath;
  } else {
    std::string basePath = opaque.empty() ? escapedPath() : opaque;
    merged = basePath.substr(0, basePath.rfind('/') + 1) + refPath;
  }
  std::string resolved = removeDotSegments(merged);
  // A rootless path under a scheme without authority is opaque ("mailto:a" + "b").
  if (!target.scheme.empty() && !target.hasAuthority && !resolved.starts_with('/')) {
    target.opaque = std::move(resolved);
    target.path.clear();
    target.rawPath.clear();
  } else {
    setPath(target, resolved, nullptr);
  }
  return target;
}

namespace {

// The helpers above write their reason through `error`; parseUrl hands it on.
std::optional<Url> parseReference(std::string_view text, std::string* error) {
  for (unsigned char c : text) {
    if (isControl(c)) {
      if (error) *error = "invalid control character in URL";
      return std::nullopt;
    }
  }
  Url url;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = unescape(rest.substr(hash + 1), Mode::kFragment, error);
    if (!fragment) return std::nullopt;
    url.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  if (!splitScheme(rest, url, error)) return std::nullopt;

  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.forceQuery = question + 1 == rest.size();
    url.rawQuery = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = rest;
      return url;
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      if (error) *error = "first path segment in URL cannot contain colon";
      return std::nullopt;
    }
  }

  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (!parseAuthority(authority.substr(0, slash), url, error)) return std::nullopt;
  }
  if (!setPath(url, rest, error)) return std::nullopt;
  return url;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  std::string error;
  if (auto url = parseReference(text, &error)) return std::move(*url);
  return fail(std::move(error));
}

std::optional<std::string> queryUnescape(std::string_view text) {
  return unescape(text, Mode::kQueryComponent, nullptr);
}

std::string queryEscape(std::string_view text) {
  return escape(text, Mode::kQueryComponent);
}
