#include "core/url.h"

// Placeholder until the parser lands: nothing parses.
std::string Url::hostname() const { return host; }
std::string Url::escapedPath() const { return rawPath.empty() ? path : rawPath; }
std::string Url::str() const { return {}; }
Url Url::resolve(const Url& reference) const { return reference; }
std::optional<Url> parseUrl(std::string_view, std::string* error) {
  if (error) *error = "not implemented";
  return std::nullopt;
}
std::optional<std::string> queryUnescape(std::string_view text) { return std::string(text); }
std::string queryEscape(std::string_view text) { return std::string(text); }
