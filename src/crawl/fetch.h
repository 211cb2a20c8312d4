// Inside the crawler: one page fetch with the crawler's fixed HTTP identity.
#pragma once

#include <chrono>
#include <memory>
#include <string>

// The longest body we keep, as decoded from its transfer (gzip) encoding; a longer one
// counts as a body that could not be read. Its tree is bounded apart (page/page.h).
inline constexpr size_t kMaxBodyBytes = size_t{8} << 20;
// A redirect chain holds at most this many requests.
inline constexpr int kMaxRequests = 10;
// The time limit of one whole fetch: every hop and the body.
inline constexpr std::chrono::milliseconds kFetchTimeLimit{8000};

struct FetchResult {
  bool responded = false;   // false: transport failure, `error` says why
  std::string error;        // the library's message for a transport failure
  long status = 0;          // of the last response of the chain
  std::string contentType;  // its first Content-Type value, empty when absent
  std::string body;         // read only for a 200 text/html answer
  std::string bodyError;    // set when that body could not be read to its end
  // Set when the fetch was refused before a request went out: the URL of the hop (a
  // redirect's target, or the first URL) that was refused ...
  std::string refusedURL;
  // ... and, when it was refused because its connection reached the daemon's own
  // panel, the panel's address ("127.0.0.1:8080"); empty for a hop out of scope.
  std::string panelAddress;
};

// One reusable HTTP client handle; its connections stay open between fetches. Not
// shared between threads: each crawl worker owns one.
class PageFetcher {
 public:
  PageFetcher();
  ~PageFetcher();
  PageFetcher(const PageFetcher&) = delete;
  PageFetcher& operator=(const PageFetcher&) = delete;

  // GET `url` for a job of `baseHost`, following redirects ourselves, all within
  // `timeLimit`. A redirect is followed only when its target passes the crawl's scope
  // rule for `baseHost`, and no request goes out on a connection to the daemon's own
  // panel; either refusal ends the fetch with `refusedURL` set.
  FetchResult fetch(const std::string& url, const std::string& baseHost,
                    std::chrono::milliseconds timeLimit = kFetchTimeLimit);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};
