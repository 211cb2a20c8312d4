// The page fetch. libcurl does the exchanges; the redirect chain is ours, so that
// each hop gets the Referer of the hop before it (none from https to http), a chain
// stops at 10 requests, and the one time limit covers every hop and the body. libcurl's
// own Referer handling would keep a https Referer on a http hop and carry it over
// into the next job of the same handle.
//
// A redirect is a link: its target must pass the same scope rule before it is asked
// for, judged on the host libcurl itself will connect to (its own parse of the URL, so
// no difference between two parsers can be slipped through). And whatever name,
// address or redirect a request follows, the connection it is about to be sent on is
// checked against the panel's listening addresses just before it goes out, so DNS
// cannot route the crawl around the check.
//
// Only the body of a 200 text/html answer is read. A redirect's body is read and
// thrown away so its connection can be used again; any other answer is cut off after
// its headers.
#include "crawl/fetch.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core/panel_address.h"
#include "core/text.h"
#include "crawl/scope.h"

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 LumivexBot/1.0";
constexpr const char* kAcceptHeader =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
// A redirect body larger than this is not worth reading to keep the connection.
constexpr size_t kMaxDiscardBytes = 64 << 10;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange does with the body of its response.
enum class BodyUse { Keep, Discard, Refuse };

// The state of one request/response exchange, filled by libcurl's callbacks.
struct Exchange {
  long status = 0;
  bool headersDone = false;  // the final (non-1xx) response's headers are all in
  std::string contentType;
  std::string location;
  bool haveContentType = false;
  bool haveLocation = false;
  BodyUse use = BodyUse::Refuse;
  std::string body;
  size_t discarded = 0;
  bool tooLarge = false;
  std::string panelAddress;  // set when the connection reached the panel: not sent

  void startResponse(std::string_view statusLine) {
    *this = Exchange{};
    size_t space = statusLine.find(' ');
    if (space != std::string_view::npos)
      status = std::strtol(statusLine.data() + space + 1, nullptr, 10);
  }

  void endHeaders() {
    if (status < 200) return;  // 1xx: the real response follows
    headersDone = true;
    if (isRedirect(status) && !location.empty())
      use = BodyUse::Discard;
    else if (status == 200 && contentType.find("text/html") != std::string::npos)
      use = BodyUse::Keep;
  }
};

bool headerNameIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return strncasecmp(line.data(), name.data(), name.size()) == 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->startResponse(line);
  } else if (trimAscii(line).empty()) {
    ex->endHeaders();
  } else if (!ex->haveContentType && headerNameIs(line, "Content-Type")) {
    ex->haveContentType = true;
    ex->contentType = trimAscii(line.substr(13));
  } else if (!ex->haveLocation && headerNameIs(line, "Location")) {
    ex->haveLocation = true;
    ex->location = trimAscii(line.substr(9));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  size_t n = size * count;
  switch (ex->use) {
    case BodyUse::Keep:
      if (ex->body.size() + n > kMaxBodyBytes) {
        ex->tooLarge = true;
        return 0;
      }
      ex->body.append(data, n);
      return n;
    case BodyUse::Discard:
      ex->discarded += n;
      return ex->discarded > kMaxDiscardBytes ? 0 : n;
    case BodyUse::Refuse:
      return 0;
  }
  return 0;
}

// Called on the connection a request is about to be sent on, new or reused.
int onConnected(void* userp, char* peerIp, char*, int peerPort, int) {
  if (!isPanelAddress(peerIp, peerPort)) return CURL_PREREQFUNC_OK;
  std::string ip = peerIp ? peerIp : "";
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  static_cast<Exchange*>(userp)->panelAddress = ip + ":" + std::to_string(peerPort);
  return CURL_PREREQFUNC_ABORT;
}

// The URL as a Referer: without user information and fragment.
std::string refererFor(const std::string& url) {
  std::string ref = url.substr(0, url.find('#'));
  size_t authority = ref.find("://");
  if (authority == std::string::npos) return ref;
  authority += 3;
  size_t end = ref.find_first_of("/?", authority);
  size_t at = ref.rfind('@', end == std::string::npos ? ref.size() : end);
  if (at != std::string::npos && at >= authority) ref.erase(authority, at + 1 - authority);
  return ref;
}

bool startsWithNoCase(const std::string& s, const char* prefix) {
  return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct PageFetcher::Handle {
  struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<CURL, CurlDeleter> curl;
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<CURLU, UrlDeleter> hop;  // reused for every redirect target's parse
  char errorText[CURL_ERROR_SIZE] = {};

  Handle() {
    initCurlOnce();
    curl.reset(curl_easy_init());
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    headers.reset(curl_slist_append(nullptr, kAcceptHeader));
    hop.reset(curl_url());
    if (!hop) throw std::runtime_error("curl_url failed");
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected);
  }

  // One request; false with `error` set when no response came back.
  bool exchange(const std::string& url, const std::string& referer, int64_t limitMs, Exchange& ex,
                std::string& error) {
    CURL* c = curl.get();
    errorText[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limitMs));
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK || ex.headersDone) {
      if (rc != CURLE_OK && ex.use == BodyUse::Keep)
        error = ex.tooLarge ? "body larger than " + std::to_string(kMaxBodyBytes >> 20) + " MiB"
                            : message(rc);
      return true;
    }
    error = message(rc);
    return false;
  }

  std::string message(CURLcode rc) const {
    return errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc));
  }

  // Whether libcurl's reading of `url` has an http(s) scheme and a host in scope.
  bool inScope(const std::string& url, const std::string& baseHost) {
    CURLU* u = hop.get();
    curl_url_set(u, CURLUPART_URL, nullptr, 0);  // else the last target would be its base
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    bool admitted = false;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string_view name(host);
      if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
      admitted = inCrawlScope(scheme, lowerHostName(name), baseHost);
    }
    curl_free(scheme);
    curl_free(host);
    return admitted;
  }

  std::string redirectTarget() {
    char* target = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &target);
    return target ? target : "";
  }
};

PageFetcher::PageFetcher() : handle_(std::make_unique<Handle>()) {}
PageFetcher::~PageFetcher() = default;

FetchResult PageFetcher::fetch(const std::string& startURL, const std::string& baseHost,
                               std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  FetchResult result;
  std::string url = startURL, referer;
  for (int request = 1;; ++request) {
    int64_t remaining = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (remaining <= 0) {
      result.error = "Operation timed out after " + std::to_string(limit.count()) + " milliseconds";
      return result;
    }
    Exchange ex;
    std::string error;
    if (!handle_->exchange(url, referer, remaining, ex, error)) {
      result.error = error;
      if (!ex.panelAddress.empty()) {
        result.refusedURL = url;
        result.panelAddress = ex.panelAddress;
      }
      return result;
    }
    if (ex.use != BodyUse::Discard) {
      result.responded = true;
      result.status = ex.status;
      result.contentType = ex.contentType;
      result.body = std::move(ex.body);
      result.bodyError = error;
      return result;
    }
    if (request == kMaxRequests) {
      result.error = "stopped after " + std::to_string(kMaxRequests) + " redirects";
      return result;
    }
    std::string next = handle_->redirectTarget();
    if (next.empty()) {
      result.error = "failed to parse Location header \"" + ex.location + "\"";
      return result;
    }
    if (!handle_->inScope(next, baseHost)) {
      result.error = "redirect to " + next + " leaves the network";
      result.refusedURL = std::move(next);
      return result;
    }
    bool downgrade = startsWithNoCase(url, "https:") && startsWithNoCase(next, "http:");
    referer = downgrade ? "" : refererFor(url);
    url = std::move(next);
  }
}
